#include "W4SimpleLogger.h"

int main() {
    W4::SimpleLogger::initialize("TalvoSoftphone");
    W4::SimpleLogger::destroy();
    return 0;
}
