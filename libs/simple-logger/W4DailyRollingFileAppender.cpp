#include "W4DailyRollingFileAppender.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include <log4cplus/spi/loggingevent.h>
#include <zlib.h>

namespace W4 {

namespace {

constexpr int MaxBackupIndex = 10;
constexpr size_t ChunkSize = 1048576;

// Appends one file to an open gzip stream; false when the file is absent.
bool appendFile(gzFile gz, const std::string& name) {
    std::FILE* piece = std::fopen(name.c_str(), "rb");
    if (!piece)
        return false;
    std::unique_ptr<char[]> buffer(new char[ChunkSize]);
    size_t n;
    while ((n = std::fread(buffer.get(), 1, ChunkSize, piece)) > 0)
        gzwrite(gz, buffer.get(), static_cast<unsigned>(n));
    std::fclose(piece);
    return true;
}

} // namespace

DailyRollingFileAppender::DailyRollingFileAppender(const std::string& fileName, std::function<void()> header)
    : log4cplus::DailyRollingFileAppender(fileName, log4cplus::DAILY, true, MaxBackupIndex, false, true),
      m_nextCompressionTime(getNextCompressionTime()),
      m_header(header ? std::move(header) : [] {}) {}

DailyRollingFileAppender::~DailyRollingFileAppender() {
    m_header = nullptr;
}

log4cplus::helpers::Time DailyRollingFileAppender::getNextCompressionTime() {
    return log4cplus::helpers::now() + std::chrono::seconds(3600);
}

void DailyRollingFileAppender::append(const log4cplus::spi::InternalLoggingEvent& event) {
    if (event.getTimestamp() >= m_nextCompressionTime || event.getTimestamp() >= nextRolloverTime)
        compresslogs(false);
    if (m_writeHeader) {
        m_writeHeader = false;
        // The header is logged through the same logger and re-enters this
        // appender on this thread; the event object is per thread, so keep a copy.
        log4cplus::spi::InternalLoggingEvent copy(event);
        m_header();
        log4cplus::FileAppender::append(copy);
        return;
    }
    log4cplus::FileAppender::append(event);
}

void DailyRollingFileAppender::compresslogs(bool closing) {
    m_nextCompressionTime = getNextCompressionTime();
    const std::string saved = scheduledFilename;
    rollover(!closing);
    m_writeHeader = scheduledFilename != saved;

    gzFile gz = gzopen((saved + ".gz").c_str(), "ab");
    if (!gz)
        return;
    for (int i = MaxBackupIndex - 1; i >= 0; --i) {
        const std::string piece = i > 0 ? saved + "." + std::to_string(i) : saved;
        if (appendFile(gz, piece))
            std::remove(piece.c_str());
    }
    gzclose(gz);
}

void DailyRollingFileAppender::close() {
    if (closed)
        return;
    compresslogs(true);
    log4cplus::FileAppenderBase::close();
    std::remove(filename.c_str());
}

} // namespace W4
