/*
 * Routes the SDK's log lines through a filter chosen by subsystem before they reach the service
 * logger. PhoneLoggerSink::logMessage turns null texts into empty strings and looks up a filter
 * with findFilter, which knows only "MEDIA_STACK". The media-stack filter drops noisy INFO and
 * DEBUG lines by their wording. At other levels it drops a line whose text after the last ";" of
 * each line was printed within the last minute. That last check keeps a map of print times, shared
 * by every thread and guarded by a mutex.
 */
#include "W4CounterPathLogger.h"

#include <cctype>
#include <mutex>
#include <unordered_map>

#include "W4Logger.h"

namespace W4 {
namespace CounterPath {

namespace {

// Lines printed recently, by repetition key; at most this many are kept.
const size_t MaxPrintedLogs = 50;
// A repeat counts only while under 60 s from the stored time, and a dropped repeat does not
// refresh that time. So a line sent at 0, 10, …, 60 s prints at 0 and again at 60.
const std::chrono::seconds RepeatWindow(60);

// The repetition keys and their last print times, capped at MaxPrintedLogs entries.
struct PrintedLogs {
    std::mutex mutex;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> times;
};

PrintedLogs& printedLogs() {
    // A function-local static, so it is built on first use and its construction is thread-safe.
    static PrintedLogs logs;
    return logs;
}

bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

const std::unordered_map<std::string, Filter>& filterMap() {
    static const std::unordered_map<std::string, Filter> filters = {
        {"MEDIA_STACK", [](CpSdk::LogLevel level, const std::string& message) {
             // A lambda wraps the call because mediaStackFilter is overloaded, and an overloaded
             // name cannot initialise a std::function directly.
             return mediaStackFilter(level, message);
         }}};
    return filters;
}

} // namespace

PhoneLoggerSink& phoneLogger() {
    static PhoneLoggerSink sink;
    return sink;
}

bool PhoneLoggerSink::logMessage(CpSdk::LogLevel level, const char* subsystem, const char*, const char* file,
                                 int line, const char*, const char* message) {
    const int value = static_cast<int>(level);
    // Levels 1 to 4 pass through unchanged; any other value becomes -1 before the cast to
    // Logger::Level.
    const int serviceLevel = value >= 1 && value <= 4 ? value : -1;
    const std::string name = subsystem ? subsystem : "";
    const std::string text = message ? message : "";
    const Filter filter = findFilter(name);
    if (filter && filter(level, text))
        return true;
    Logger::cpLog(static_cast<Logger::Level>(serviceLevel), name.c_str(), file ? file : "",
                  static_cast<unsigned int>(line), text.c_str());
    return true;
}

Filter findFilter(const std::string& subsystem) {
    std::string key;
    // All whitespace is stripped, not just the ends. " MEDIA_STACK\n" finds the filter, but "MEDIA
    // STACK" becomes "MEDIASTACK" and finds none.
    for (char c : subsystem)
        if (!std::isspace(static_cast<unsigned char>(c)))
            key += c;
    const auto found = filterMap().find(key);
    return found == filterMap().end() ? Filter() : found->second;
}

std::string withoutHeaders(const std::string& message) {
    // A hand-written pass: the regular expression this replaces recursed once
    // per character and overflowed the stack on long lines.
    std::string key;
    size_t start = 0;
    // The condition uses "<=" so that the empty line after a trailing newline is still handled.
    // "a;b\nx;y;c" gives "b\nc", a line without ";" is kept whole, and "" gives "".
    while (start <= message.size()) {
        size_t end = message.find('\n', start);
        const bool last = end == std::string::npos;
        if (last)
            end = message.size();
        const std::string line = message.substr(start, end - start);
        const size_t semicolon = line.rfind(';');
        key += semicolon == std::string::npos ? line : line.substr(semicolon + 1);
        if (last)
            break;
        key += '\n';
        start = end + 1;
    }
    return key;
}

bool isUselessMediaLine(const std::string& message) {
    for (const std::string prefix : {"Get", "output: "}) {
        // Every occurrence of the prefix is tried, not only the first. For "GetSpeakerVolume(2)"
        // the word is "SpeakerVolume", which contains "Volume", so the line is dropped.
        for (size_t at = message.find(prefix); at != std::string::npos; at = message.find(prefix, at + 1)) {
            size_t end = at + prefix.size();
            while (end < message.size() && isWordCharacter(message[end]))
                ++end;
            const std::string word = message.substr(at + prefix.size(), end - at - prefix.size());
            // The word only has to contain an ending anywhere, so "output: micStatusX" also
            // matches.
            for (const char* ending : {"Status", "Volume", "volume"})
                if (word.find(ending) != std::string::npos)
                    return true;
        }
    }
    return false;
}

bool mediaStackFilter(CpSdk::LogLevel level, const std::string& message) {
    return mediaStackFilter(level, message, std::chrono::steady_clock::now());
}

bool mediaStackFilter(CpSdk::LogLevel level, const std::string& message, std::chrono::steady_clock::time_point now) {
    if (level == CpSdk::LogInfo || level == CpSdk::LogDebug)
        return isUselessMediaLine(message);
    const std::string key = withoutHeaders(message);
    PrintedLogs& logs = printedLogs();
    std::lock_guard<std::mutex> lock(logs.mutex);
    auto found = logs.times.find(key);
    // The key is recorded or refreshed only when the line is not a repeat.
    const bool repeat = found != logs.times.end() && now - found->second < RepeatWindow;
    if (!repeat)
        logs.times[key] = now;
    // At most one entry is removed per call, whichever one the unordered map iterates first. It is
    // not necessarily the oldest, and it may be the key just stored.
    if (logs.times.size() > MaxPrintedLogs)
        logs.times.erase(logs.times.begin());
    return repeat;
}

} // namespace CounterPath
} // namespace W4
