// Sets logging up in the directory given as its argument, writes one record
// and ends with exit() while the log cleaner sleeps, without destroy().
#include "W4Log.h"
#include "W4SimpleLogger.h"

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    ::setenv("W4_SOFTPHONE_LOG_DIR", argv[1], 1);
    W4::SimpleLogger::initialize("TalvoSoftphone");
    W4_LOG_INFO("ending without destroy");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::exit(0);
}
