#pragma once

#include <string>

#include <log4cplus/logger.h>

namespace W4 {

// The logging setup of both programs: one process-wide logger "global" writing
// to a rolling, gzip-compressed log file per run, and a thread that removes
// log files older than four days once a day.
class SimpleLogger {
public:
    // Sets logging up once; a later call does nothing, whatever the name.
    // Raises the file system's exception when the log directory cannot be made.
    static void initialize(const std::string& name);
    static log4cplus::Logger logger();
    static bool isEnabled();
    static void enable();
    static void disable();
    // Stops the cleaning thread and shuts log4cplus down, which rolls the
    // file over a last time and compresses it.
    static void destroy();

    // Switches log statements off for its lifetime.
    class Suppressor {
    public:
        Suppressor();
        ~Suppressor();
        Suppressor(const Suppressor&) = delete;
        Suppressor& operator=(const Suppressor&) = delete;
    };

    SimpleLogger() = delete;
};

} // namespace W4
