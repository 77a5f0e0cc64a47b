#include "W4DailyRollingFileAppender.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <log4cplus/spi/loggingevent.h>
#include <sys/stat.h>
#include <unistd.h>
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

// Makes the file at path owner-only, whatever the umask gave it; a link is
// left alone.
void makePrivate(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    ::fchmod(fd, 0600);
    ::close(fd);
}

// A gzip stream appending to path, which is created owner-only.
gzFile openPrivateGzip(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    ::fchmod(fd, 0600);
    gzFile gz = gzdopen(fd, "ab");
    if (!gz)
        ::close(fd);
    return gz;
}

} // namespace

DailyRollingFileAppender::DailyRollingFileAppender(const std::string& fileName, std::function<void()> header)
    : log4cplus::DailyRollingFileAppender(fileName, log4cplus::DAILY, true, MaxBackupIndex, false, true),
      m_nextCompressionTime(getNextCompressionTime()),
      m_header(header ? std::move(header) : [] {}) {
    makePrivate(filename);
}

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
        // Each new live file is the owner's only.
        makePrivate(filename);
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

    gzFile gz = openPrivateGzip(saved + ".gz");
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
