#pragma once

#include <memory>
#include <sstream>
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
    // The same logger, looked up once: what every log statement writes to.
    static const log4cplus::Logger& cachedLogger();
    static bool isEnabled();
    // Hands one record to the appenders of logger, and of its ancestors while
    // it is additive, as the logger's forcedLog does, but without holding the
    // logger's list of appenders locked while they write: a record of one
    // thread does not wait for the file write of another thread's record.
    static void log(const log4cplus::Logger& logger, log4cplus::LogLevel level, const std::string& message,
                    const char* file, int line, const char* function);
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

    // The text of one log statement. It is built in a stream that each
    // thread keeps for its statements, so that a record costs no stream set-up;
    // a statement whose text is built while another one's is (an insertion
    // that logs) gets a stream of its own. Every statement starts from the
    // stream's default format.
    class Message {
    public:
        Message();
        ~Message();
        Message(const Message&) = delete;
        Message& operator=(const Message&) = delete;
        std::ostream& stream() { return *m_stream; }
        std::string text() const { return m_stream->str(); }

    private:
        std::ostringstream* m_stream;
        std::unique_ptr<std::ostringstream> m_own;
    };

    SimpleLogger() = delete;
};

} // namespace W4
