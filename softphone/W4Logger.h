#pragma once

#include <map>
#include <string>

#include <log4cplus/appender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

namespace W4 {

// The service's logging on top of the shared setup: the loggers "PJSIP" and
// "CP" beside "global", the file appender with the service layout, and the
// appender that sends records at WARN and above to the client as "log" events.
class Logger {
public:
    enum Level { FATAL = 0, ERROR = 1, WARN = 2, INFO = 3, DEBUG = 4 };

    static const std::string TRACE_LEVEL;
    static const std::string DEBUG_LEVEL;
    static const std::string INFO_LEVEL;
    static const std::string WARN_LEVEL;
    static const std::string ERROR_LEVEL;
    static const std::string FATAL_LEVEL;
    static const std::string NONE_LEVEL;
    static const std::string PJ_LOGGER_NAME;
    static const std::string CP_LOGGER_NAME;
    static const std::string FILE_APPENDER_NAME;
    static const std::string BASIC_LAYOUT;
    static const std::string LOCATION_LAYOUT;

    static void init();
    static void destroy();

    static log4cplus::Layout* loggerLayout();
    static log4cplus::SharedAppenderPtr& sharedFileAppender();
    static log4cplus::SharedAppenderPtr& sharedLogEventAppender();

    // Thresholds by level name ("trace" ... "fatal", "none"); false, and no
    // change, for any other name.
    static bool setFileLogLevel(const std::string& level);
    static bool setEventLogLevel(const std::string& level);
    static int strToLogLevel(const std::string& level);
    static const std::map<std::string, int>& strLevelMap();

    // pjsua's log callback.
    static void pjLog(int level, const char* data, int length);
    // The log sink of the other engine's SDK.
    static void cpLog(Level level, const char* function, const char* file, unsigned int line, const char* message);

    static log4cplus::Logger pjLogger();
    static log4cplus::Logger cpLogger();
    static log4cplus::Logger phoneLogger();
    static const std::string& pjLoggerName();
    static const std::string& cpLoggerName();

    Logger() = delete;
};

} // namespace W4

// Log levels of the pjsua extension layer: 0 fatal ... 4 debug, 5 trace.
typedef int w4sua_log_level;

// The printf-style log function of the pjsua extension layer.
extern "C" void extended_pj_log(const char* sender, int line, w4sua_log_level level, const char* format, ...);
