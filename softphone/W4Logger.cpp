/*
 * Joins the service's logging to SimpleLogger's shared setup and feeds three outside log sources
 * into it. init gives the loggers "PJSIP" and "CP" the phone logger's file appender, restyled with
 * the service layout, and gives all three loggers one shared LogEventAppender. The loggers pass
 * every level, and each appender's threshold decides what it keeps. pjLog, cpLog and
 * extended_pj_log each map their source's level to a log4cplus level, drop records the logger
 * would not take, mask the text with LogMask and write it through SimpleLogger::log.
 */
#include "W4Logger.h"

#include <cstdarg>
#include <cstdio>

#include <log4cplus/loggingmacros.h>

#include "W4LogEventAppender.h"
#include "W4LogLayout.h"
#include "W4LogMask.h"
#include "W4SimpleLogger.h"

namespace W4 {

const std::string Logger::TRACE_LEVEL = "trace";
const std::string Logger::DEBUG_LEVEL = "debug";
const std::string Logger::INFO_LEVEL = "info";
const std::string Logger::WARN_LEVEL = "warn";
const std::string Logger::ERROR_LEVEL = "error";
const std::string Logger::FATAL_LEVEL = "fatal";
const std::string Logger::NONE_LEVEL = "none";
const std::string Logger::PJ_LOGGER_NAME = "PJSIP";
const std::string Logger::CP_LOGGER_NAME = "CP";
const std::string Logger::FILE_APPENDER_NAME = "FILE-APPENDER";
const std::string Logger::BASIC_LAYOUT = "%c [%t] [%-5p] %d{%Y-%m-%d %H:%M:%S,%Q} - %m";
const std::string Logger::LOCATION_LAYOUT = "%n\t^^^ from: %M,%n\t^^^ at: %l";

void Logger::init() {
    // Runs first because sharedFileAppender takes the first appender the phone logger already has;
    // if it has none, the shared pointer stays empty.
    SimpleLogger::initialize("TalvoSoftphone");
    log4cplus::Logger pj = pjLogger();
    log4cplus::Logger cp = cpLogger();
    pj.addAppender(sharedFileAppender());
    cp.addAppender(sharedFileAppender());
    // Each logger passes every level, so only the appender thresholds filter: TRACE for the file,
    // WARN for events, until setFileLogLevel or setEventLogLevel changes them.
    for (log4cplus::Logger logger : {phoneLogger(), pj, cp}) {
        logger.addAppender(sharedLogEventAppender());
        logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    }
}

void Logger::destroy() {
    SimpleLogger::destroy();
}

log4cplus::Layout* Logger::loggerLayout() {
    // Makes a new layout on each call, because each appender takes ownership of its own through a
    // unique_ptr. The location part adds the function (%M) and file:line (%l) on tab-indented
    // lines.
    return new LogLayout(BASIC_LAYOUT + LOCATION_LAYOUT + "\n");
}

log4cplus::SharedAppenderPtr& Logger::sharedFileAppender() {
    // Kept once the phone logger has an appender; until then each call looks again and returns an
    // empty pointer. It is the phone logger's own appender, renamed and restyled, so all three
    // loggers share it.
    static log4cplus::SharedAppenderPtr appender;
    if (!appender) {
        log4cplus::SharedAppenderPtrList appenders = phoneLogger().getAllAppenders();
        if (!appenders.empty()) {
            appender = appenders.front();
            appender->setName(FILE_APPENDER_NAME);
            appender->setLayout(std::unique_ptr<log4cplus::Layout>(loggerLayout()));
            appender->setThreshold(log4cplus::TRACE_LOG_LEVEL);
        }
    }
    return appender;
}

log4cplus::SharedAppenderPtr& Logger::sharedLogEventAppender() {
    static log4cplus::SharedAppenderPtr appender;
    if (!appender) {
        appender = log4cplus::SharedAppenderPtr(new LogEventAppender());
        appender->setLayout(std::unique_ptr<log4cplus::Layout>(loggerLayout()));
        appender->setThreshold(log4cplus::WARN_LOG_LEVEL);
    }
    return appender;
}

// Uses log4cplus's standard level values; "none" is above FATAL, so a threshold of it lets no
// record through.
const std::map<std::string, int>& Logger::strLevelMap() {
    static const std::map<std::string, int> levelMap = {
        {TRACE_LEVEL, 0},     {DEBUG_LEVEL, 10000}, {INFO_LEVEL, 20000}, {WARN_LEVEL, 30000},
        {ERROR_LEVEL, 40000}, {FATAL_LEVEL, 50000}, {NONE_LEVEL, 60000}};
    return levelMap;
}

int Logger::strToLogLevel(const std::string& level) {
    const auto found = strLevelMap().find(level);
    // Returns -1 for an unknown name; the lookup is case-sensitive, so "Trace" is unknown.
    return found == strLevelMap().end() ? -1 : found->second;
}

bool Logger::setFileLogLevel(const std::string& level) {
    const int value = strToLogLevel(level);
    if (value < 0)
        return false;
    // With no file appender yet, a known name still returns true and nothing changes.
    if (log4cplus::SharedAppenderPtr& appender = sharedFileAppender())
        appender->setThreshold(value);
    return true;
}

bool Logger::setEventLogLevel(const std::string& level) {
    const int value = strToLogLevel(level);
    if (value < 0)
        return false;
    sharedLogEventAppender()->setThreshold(value);
    return true;
}

namespace {

// The loggers looked up once (the lookup locks the whole hierarchy), never
// destroyed: records may come while static objects are torn down.
const log4cplus::Logger& cachedPjLogger() {
    static const log4cplus::Logger* const cached = new log4cplus::Logger(Logger::pjLogger());
    return *cached;
}

const log4cplus::Logger& cachedCpLogger() {
    static const log4cplus::Logger* const cached = new log4cplus::Logger(Logger::cpLogger());
    return *cached;
}

// pjsua's 0 to 4 become FATAL to DEBUG; 5 and above, and negatives, become TRACE.
log4cplus::LogLevel fromPjLevel(int level) {
    switch (level) {
    case 0: return log4cplus::FATAL_LOG_LEVEL;
    case 1: return log4cplus::ERROR_LOG_LEVEL;
    case 2: return log4cplus::WARN_LOG_LEVEL;
    case 3: return log4cplus::INFO_LOG_LEVEL;
    case 4: return log4cplus::DEBUG_LOG_LEVEL;
    default: return log4cplus::TRACE_LOG_LEVEL;
    }
}

} // namespace

// pjsua's and the SDK's lines carry whole SIP messages and SDP: their
// secrets are masked before any appender sees them, whatever the level.
void Logger::pjLog(int level, const char* data, int length) {
    const log4cplus::LogLevel logLevel = fromPjLevel(level);
    const log4cplus::Logger& logger = cachedPjLogger();
    if (!logger.isEnabledFor(logLevel))
        return;
    // A null pointer, or a length of zero or less, logs an empty message.
    std::string message = data && length > 0 ? std::string(data) : std::string();
    LogMask::apply(message);
    // The location recorded is this function's, not the line's place in pjsua.
    SimpleLogger::log(logger, logLevel, message, __FILE__, __LINE__, __PRETTY_FUNCTION__);
}

void Logger::cpLog(Level level, const char* function, const char* file, unsigned int line, const char* message) {
    const unsigned value = static_cast<unsigned>(level);
    // FATAL 0 gives 50000 and each step down subtracts 10000, so DEBUG 4 gives 10000. Any other
    // value, negatives included through the unsigned cast, gives TRACE 0.
    const log4cplus::LogLevel logLevel = value < 5 ? 50000 - 10000 * static_cast<int>(value) : 0;
    const log4cplus::Logger& logger = cachedCpLogger();
    if (!logger.isEnabledFor(logLevel))
        return;
    std::string text = message ? message : "";
    LogMask::apply(text);
    // Here the location is the SDK's own, with empty text for a null file or function.
    SimpleLogger::log(logger, logLevel, text, file ? file : "", static_cast<int>(line), function ? function : "");
}

log4cplus::Logger Logger::pjLogger() {
    return log4cplus::Logger::getInstance(PJ_LOGGER_NAME);
}

log4cplus::Logger Logger::cpLogger() {
    return log4cplus::Logger::getInstance(CP_LOGGER_NAME);
}

log4cplus::Logger Logger::phoneLogger() {
    return SimpleLogger::logger();
}

const std::string& Logger::pjLoggerName() {
    return PJ_LOGGER_NAME;
}

const std::string& Logger::cpLoggerName() {
    return CP_LOGGER_NAME;
}

} // namespace W4

extern "C" void extended_pj_log(const char* sender, int line, w4sua_log_level level, const char* format, ...) {
    // Negative levels, and every record while SimpleLogger is off, are dropped before any
    // formatting.
    if (level < 0 || !W4::SimpleLogger::isEnabled())
        return;
    char message[2048];
    va_list arguments;
    va_start(arguments, format);
    // Text past 2047 bytes is cut off; vsnprintf still ends the buffer with a terminator.
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    const log4cplus::LogLevel logLevel = level >= 5 ? log4cplus::TRACE_LOG_LEVEL : W4::fromPjLevel(level);
    const log4cplus::Logger& logger = W4::SimpleLogger::cachedLogger();
    if (!logger.isEnabledFor(logLevel))
        return;
    std::string text = std::string("File: ") + (sender ? sender : "") + " at line: " + std::to_string(line) +
                       " : " + message;
    W4::LogMask::apply(text);
    W4::SimpleLogger::log(logger, logLevel, text, __FILE__, __LINE__, __PRETTY_FUNCTION__);
}
