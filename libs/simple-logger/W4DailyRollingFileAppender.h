#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include <log4cplus/fileappender.h>
#include <log4cplus/helpers/timehelper.h>

namespace W4 {

// log4cplus's daily rolling file appender, rolled over at the first record an
// hour after the last rollover and at each day's boundary. After each rollover
// the rolled pieces are appended to one gzip file per day, as one new member,
// and deleted once it is complete there; a compression that cannot complete
// (a full disk) leaves the gzip file as it was and the pieces in place, for
// the next rollover, which takes them with its own, those of an earlier day
// into that day's gzip file. However many pieces pile up meanwhile, none is
// deleted uncompressed. Every file it makes is the owner's to read
// and write only (0600), whatever the umask.
// A header record is written at the top of each new day's file. close() rolls
// over a last time, compresses and deletes the live file.
//
// Each record is formatted on its own thread and written to the live file with
// one write(2) of the whole record on a descriptor opened for appending, so it
// is in the file when append returns and lines of two threads never mix. The
// appender's lock is not held across the write: a record of another thread
// waits for nothing but the rollover test. A rollover waits for the writes
// under way and then starts the new live file.
//
// appendRecord() is the way in that takes no lock a writer waits on: while no
// rollover is due and the live file has its header, records of any number of
// threads are formatted and written side by side under a shared lock. A thread
// that waits for a lock another one holds sleeps, and waking it costs more than
// the record; the rollover, the header and a failed write take the library's
// locked path.
class DailyRollingFileAppender : public log4cplus::DailyRollingFileAppender {
public:
    DailyRollingFileAppender(const std::string& fileName, std::function<void()> header);
    ~DailyRollingFileAppender() override;

    void close() override;
    void setLayout(std::unique_ptr<log4cplus::Layout> layout) override;

    // Writes the record when it passes the threshold, as doAppend does.
    void appendRecord(const log4cplus::spi::InternalLoggingEvent& event);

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
    // The earlier of the next compression and the next rollover; changed only
    // with m_descriptorLock held exclusively.
    log4cplus::helpers::Time m_nextCheck;
    // The live file is open and its header written: records before m_nextCheck
    // may take appendRecord's quick path. Set and cleared under the appender's
    // lock; cleared with m_descriptorLock held exclusively.
    std::atomic<bool> m_settled{false};
    bool m_writeHeader = true;
    std::function<void()> m_header;
    // The live file, opened for appending; -1 when it could not be opened.
    int m_descriptor = -1;
    // Shared while a record is formatted and written, exclusive while the
    // descriptor is replaced or closed and while the layout is replaced.
    std::shared_mutex m_descriptorLock;
};

} // namespace W4
