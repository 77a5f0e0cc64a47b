#pragma once

#include <functional>
#include <shared_mutex>
#include <string>

#include <log4cplus/fileappender.h>
#include <log4cplus/helpers/timehelper.h>

namespace W4 {

// log4cplus's daily rolling file appender, rolled over at the first record an
// hour after the last rollover and at each day's boundary. After each rollover
// the day's rolled pieces are appended to one gzip file per day and deleted.
// A header record is written at the top of each new day's file. close() rolls
// over a last time, compresses and deletes the live file.
//
// Each record is formatted on its own thread and written to the live file with
// one write(2) of the whole record on a descriptor opened for appending, so it
// is in the file when append returns and lines of two threads never mix. The
// appender's lock is not held across the write: a record of another thread
// waits for nothing but the rollover test. A rollover waits for the writes
// under way and then starts the new live file.
class DailyRollingFileAppender : public log4cplus::DailyRollingFileAppender {
public:
    DailyRollingFileAppender(const std::string& fileName, std::function<void()> header);
    ~DailyRollingFileAppender() override;

    void close() override;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;

private:
    void compresslogs(bool closing);
    // Opens (or reopens, after a rollover) the descriptor the records go to;
    // the caller holds m_descriptorLock exclusively.
    void openDescriptor();
    // Writes one formatted record; the caller holds the appender's lock, which
    // is let go for the write itself.
    void write(const log4cplus::spi::InternalLoggingEvent& event);

    static log4cplus::helpers::Time getNextCompressionTime();

    log4cplus::helpers::Time m_nextCompressionTime;
    bool m_writeHeader = true;
    std::function<void()> m_header;
    // The live file, opened for appending; -1 when it could not be opened.
    int m_descriptor = -1;
    // Shared while a record is written, exclusive while the descriptor is
    // replaced or closed.
    std::shared_mutex m_descriptorLock;
};

} // namespace W4
