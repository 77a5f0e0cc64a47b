#pragma once

#include <functional>
#include <string>

#include <log4cplus/fileappender.h>
#include <log4cplus/helpers/timehelper.h>

namespace W4 {

// log4cplus's daily rolling file appender, rolled over at the first record an
// hour after the last rollover and at each day's boundary. After each rollover
// the day's rolled pieces are appended to one gzip file per day and deleted.
// A header record is written at the top of each new day's file. close() rolls
// over a last time, compresses and deletes the live file.
class DailyRollingFileAppender : public log4cplus::DailyRollingFileAppender {
public:
    DailyRollingFileAppender(const std::string& fileName, std::function<void()> header);
    ~DailyRollingFileAppender() override;

    void close() override;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;

private:
    void compresslogs(bool closing);
    static log4cplus::helpers::Time getNextCompressionTime();

    log4cplus::helpers::Time m_nextCompressionTime;
    bool m_writeHeader = true;
    std::function<void()> m_header;
};

} // namespace W4
