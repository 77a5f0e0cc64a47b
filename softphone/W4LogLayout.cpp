/*
 * Formats log records for the default pattern without log4cplus's pattern machinery: when the
 * layout was built with Pattern and the record has a standard level, a function and a file, the
 * same fields are written by hand into one string. Any other case goes to PatternLayout. The date
 * part of the timestamp is cached per thread for the second it shows.
 */
#include "W4LogLayout.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>

#include <ostream>

#include <log4cplus/spi/loggingevent.h>

namespace W4 {

namespace {

// The level's name padded to five characters, or null for a level without a
// standard name.
const char* paddedLevelName(log4cplus::LogLevel level) {
    switch (level) {
    case log4cplus::TRACE_LOG_LEVEL: return "TRACE";
    case log4cplus::DEBUG_LOG_LEVEL: return "DEBUG";
    case log4cplus::INFO_LOG_LEVEL: return "INFO ";
    case log4cplus::WARN_LOG_LEVEL: return "WARN ";
    case log4cplus::ERROR_LOG_LEVEL: return "ERROR";
    case log4cplus::FATAL_LOG_LEVEL: return "FATAL";
    default: return nullptr;
    }
}

// "YYYY-mm-dd HH:MM:SS,mmm.uuu" in UTC, as the pattern's %d with %Q. The
// part up to the seconds is kept per thread for the second it shows: records
// come many a second.
void appendTime(std::string& text, const log4cplus::helpers::Time& time) {
    // LLONG_MIN means no second is cached yet, so the first record on a thread always formats.
    thread_local long long t_second = LLONG_MIN;
    thread_local char t_seconds[64];
    thread_local size_t t_length = 0;
    const long long micros =
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    long long second = micros / 1000000;
    long long fraction = micros % 1000000;
    // Division truncates toward zero: micros -1, before the epoch, gives second 0 and fraction -1,
    // corrected to second -1 and fraction 999999.
    if (fraction < 0) {
        fraction += 1000000;
        --second;
    }
    if (second != t_second) {
        const std::time_t clock = static_cast<std::time_t>(second);
        std::tm parts{};
        gmtime_r(&clock, &parts);
        // t_length is the length strftime reports, which is 0 if the text did not fit.
        t_length = std::strftime(t_seconds, sizeof t_seconds, "%Y-%m-%d %H:%M:%S", &parts);
        t_second = second;
    }
    text.append(t_seconds, t_length);
    char rest[32];
    // For example, fraction 123456 prints ",123.456": milliseconds, then microseconds, three
    // digits each.
    const int n = std::snprintf(rest, sizeof rest, ",%03lld.%03lld", fraction / 1000, fraction % 1000);
    text.append(rest, static_cast<size_t>(n));
}

} // namespace

const char* const LogLayout::Pattern =
    "%c [%t] [%-5p] %d{%Y-%m-%d %H:%M:%S,%Q} - %m%n\t^^^ from: %M,%n\t^^^ at: %l\n";

// m_straight holds only for the exact text of Pattern; any other pattern always goes to
// PatternLayout.
LogLayout::LogLayout(const std::string& pattern) : log4cplus::PatternLayout(pattern), m_straight(pattern == Pattern) {}

void LogLayout::formatAndAppend(log4cplus::tostream& output, const log4cplus::spi::InternalLoggingEvent& event) {
    const char* level = paddedLevelName(event.getLogLevel());
    if (!m_straight || !level || event.getFile().empty() || event.getFunction().empty()) {
        log4cplus::PatternLayout::formatAndAppend(output, event);
        return;
    }
    const std::string& message = event.getMessage();
    std::string text;
    // The 160 bytes cover the fixed text, the level, the thread, the time and the line number.
    text.reserve(160 + message.size() + event.getFunction().size() + event.getFile().size());
    text += event.getLoggerName();
    text += " [";
    text += event.getThread();
    text += "] [";
    text += level;
    text += "] ";
    appendTime(text, event.getTimestamp());
    text += " - ";
    text += message;
    text += "\n\t^^^ from: ";
    text += event.getFunction();
    text += ",\n\t^^^ at: ";
    text += event.getFile();
    text += ':';
    text += std::to_string(event.getLine());
    text += '\n';
    output.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace W4
