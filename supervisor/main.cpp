#include "W4SimpleLogger.h"

int main() {
    W4::SimpleLogger::initialize("TalvoSoftphoneSupervisor");
    W4::SimpleLogger::destroy();
    return 0;
}
