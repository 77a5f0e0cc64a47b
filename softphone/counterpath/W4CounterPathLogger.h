#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "W4CpSdk.h"

namespace W4 {
namespace CounterPath {

// The SDK's log sink: maps its levels to the service's, drops lines that a
// filter of the writing subsystem refuses and writes the rest on the "CP"
// logger.
class PhoneLoggerSink : public CpSdk::PhoneLogger {
public:
    bool logMessage(CpSdk::LogLevel level, const char* subsystem, const char* appName, const char* file, int line,
                    const char* threadName, const char* message) override;
};

// The one sink of the process.
PhoneLoggerSink& phoneLogger();

// True for a line to drop.
typedef std::function<bool(CpSdk::LogLevel level, const std::string& message)> Filter;

// The filter of a subsystem (blanks in its name are ignored), or none.
Filter findFilter(const std::string& subsystem);

// The media stack's filter: drops its known useless lines at INFO and DEBUG,
// and at other levels a line whose text after the headers was printed less
// than 60 s ago.
bool mediaStackFilter(CpSdk::LogLevel level, const std::string& message);
// The same, at a given time (for tests).
bool mediaStackFilter(CpSdk::LogLevel level, const std::string& message, std::chrono::steady_clock::time_point now);

// The repetition key of a line: on each line of the text, everything up to
// and including its last ";" removed.
std::string withoutHeaders(const std::string& message);
// Whether the text holds "Get" or "output: ", then word characters, among
// which "Status", "Volume" or "volume" ends.
bool isUselessMediaLine(const std::string& message);

} // namespace CounterPath
} // namespace W4
