#include "W4DailyRollingFileAppender.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <log4cplus/helpers/loglog.h>
#include <log4cplus/layout.h>
#include <log4cplus/spi/loggingevent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace W4 {

namespace {

constexpr int MaxBackupIndex = 10;
constexpr size_t ChunkSize = 1048576;

// Appends one file to an open gzip stream. Skipped when the file cannot be
// opened (it is left as it is), Failed when it could not be read or
// compressed whole. The chunk outlives the stream: zlib may still hold on to
// it after a failed write, until gzclose.
enum class Appended { Whole, Skipped, Failed };

Appended appendFile(gzFile gz, const std::string& name, char* chunk) {
    std::FILE* piece = std::fopen(name.c_str(), "rb");
    if (!piece)
        return Appended::Skipped;
    Appended result = Appended::Whole;
    size_t n;
    while ((n = std::fread(chunk, 1, ChunkSize, piece)) > 0) {
        if (gzwrite(gz, chunk, static_cast<unsigned>(n)) != static_cast<int>(n)) {
            result = Appended::Failed;
            break;
        }
    }
    if (std::ferror(piece))
        result = Appended::Failed;
    std::fclose(piece);
    return result;
}

// Makes the file at path the owner's to read and write and no one else's,
// whatever the umask gave it (one that takes the owner's bits too leaves a
// file that cannot be opened to be written, or read); a link is left alone.
void makePrivate(const std::string& path) {
    ::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
}

// Appends the pieces that exist, oldest first, to the gzip file at path
// (created owner-only) as one new member. The pieces are removed only once
// that member is complete in the file; when it cannot be (the disk full, a
// piece unreadable), the file is cut back to what it held before, so that a
// reader never meets a broken member in front of later ones, and every piece
// stays where it is for a later rollover.
void compressPieces(const std::string& path, const std::vector<std::string>& pieces) {
    std::vector<std::string> present;
    for (const std::string& piece : pieces) {
        struct stat status {};
        if (::lstat(piece.c_str(), &status) == 0)
            present.push_back(piece);
    }
    if (present.empty())
        return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ::fchmod(fd, 0600);
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        ::close(fd);
        return;
    }
    bool whole = false;
    const int streamFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    gzFile gz = streamFd >= 0 ? gzdopen(streamFd, "ab") : nullptr;
    if (!gz && streamFd >= 0)
        ::close(streamFd);
    std::vector<std::string> appended;
    if (gz) {
        std::unique_ptr<char[]> chunk(new char[ChunkSize]);
        whole = true;
        for (const std::string& piece : present) {
            const Appended result = appendFile(gz, piece, chunk.get());
            if (result == Appended::Failed) {
                whole = false;
                break;
            }
            if (result == Appended::Whole)
                appended.push_back(piece);
        }
        // Before the chunk goes: a failed write may have left zlib pointing
        // into it.
        whole = gzclose(gz) == Z_OK && whole;
    }
    if (whole && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        whole = false;
    if (!whole) {
        if (before.st_size == 0)
            ::unlink(path.c_str());
        else if (::ftruncate(fd, before.st_size) != 0)
            log4cplus::helpers::getLogLog().error("Unable to restore " + path + " after a failed compression");
        ::close(fd);
        log4cplus::helpers::getLogLog().error("Unable to compress the log into " + path + ": the pieces are kept");
        return;
    }
    ::close(fd);
    for (const std::string& piece : appended)
        std::remove(piece.c_str());
}

// The rolled pieces of the live file's days: "<live>.<YYYY-MM-DD>", the
// newest, and "<live>.<YYYY-MM-DD>.<N>", older as N grows. Each day's paths,
// by day, oldest piece first.
std::map<std::string, std::vector<std::string>> piecesByDay(const std::string& live) {
    const size_t slash = live.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : live.substr(0, slash);
    const std::string prefix = live.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
    std::map<std::string, std::vector<std::pair<unsigned long, std::string>>> found;
    if (DIR* entries = ::opendir(directory.c_str())) {
        while (const struct dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            if (name.compare(0, prefix.size(), prefix) != 0)
                continue;
            const std::string rest = name.substr(prefix.size());
            const bool dated = rest.size() >= 10 && rest[4] == '-' && rest[7] == '-' &&
                               std::all_of(rest.begin(), rest.begin() + 10, [](char c) {
                                   return c == '-' || (c >= '0' && c <= '9');
                               });
            if (!dated)
                continue;
            const std::string number = rest.substr(10);
            if (number.empty()) {
                found[rest].emplace_back(0, live + "." + rest);
            } else if (number[0] == '.' && number.size() > 1 && number.size() <= 10 &&
                       std::all_of(number.begin() + 1, number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                found[rest.substr(0, 10)].emplace_back(std::stoul(number.substr(1)), live + "." + rest);
            }
        }
        ::closedir(entries);
    }
    std::map<std::string, std::vector<std::string>> days;
    for (auto& day : found) {
        std::sort(day.second.begin(), day.second.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& piece : day.second)
            days[day.first].push_back(piece.second);
    }
    return days;
}

// The highest number N of a piece "<scheduled>.<N>" there is; 0 when none.
int highestPiece(const std::string& live, const std::string& scheduled) {
    unsigned long highest = 0;
    for (const auto& day : piecesByDay(live)) {
        for (const std::string& piece : day.second) {
            if (piece.compare(0, scheduled.size() + 1, scheduled + ".") == 0)
                highest = std::max(highest, std::stoul(piece.substr(scheduled.size() + 1)));
        }
    }
    return static_cast<int>(std::min<unsigned long>(highest, 1000000000ul));
}

} // namespace

DailyRollingFileAppender::DailyRollingFileAppender(const std::string& fileName, std::function<void()> header)
    : log4cplus::DailyRollingFileAppender(fileName, log4cplus::DAILY, true, MaxBackupIndex, false, true),
      m_nextCompressionTime(getNextCompressionTime()),
      m_header(header ? std::move(header) : [] {}) {
    m_nextCheck = std::min(m_nextCompressionTime, nextRolloverTime);
    openDescriptor();
}

DailyRollingFileAppender::~DailyRollingFileAppender() {
    m_header = nullptr;
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

void DailyRollingFileAppender::openDescriptor() {
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    // The base class has just created or reopened the file, with the umask's
    // mode, which may not let the owner write it.
    makePrivate(filename);
    m_descriptor = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_descriptor < 0) {
        log4cplus::helpers::getLogLog().error("Unable to open file: " + filename);
        return;
    }
    ::fchmod(m_descriptor, 0600);
    // A new file: its first failed write is reported again.
    getErrorHandler()->reset();
}

namespace {

// Gives up the appender's lock (held by the library around append, perhaps
// more than once by this thread when the header record nests) for its lifetime.
class Unlocked {
public:
    explicit Unlocked(log4cplus::thread::Mutex& mutex) : m_mutex(mutex) { m_mutex.unlock(); }
    ~Unlocked() { m_mutex.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    log4cplus::thread::Mutex& m_mutex;
};

// Writes the whole text; 0 or the error of the write that failed (the file
// full, past the size limit), after which a part of the text may be in the file.
int writeAll(int descriptor, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(descriptor, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

void DailyRollingFileAppender::write(const log4cplus::spi::InternalLoggingEvent& event) {
    // The thread's own text: formatting takes no lock of another thread's.
    const std::string& text = formatEvent(event);
    // Taken while the appender's lock is still held, so no rollover comes
    // between the rollover test and the write: the record goes to the file
    // that test was made for, after the header of a new day's file.
    std::shared_lock<std::shared_mutex> descriptor(m_descriptorLock);
    if (m_descriptor < 0)
        return;
    int error = 0;
    {
        Unlocked unlocked(access_mutex);
        error = writeAll(m_descriptor, text.data(), text.size());
        // Let go before the appender's lock is taken again: a rollover holds
        // that lock while it waits for the writes under way.
        descriptor.unlock();
    }
    // Reported once per file, under the appender's lock.
    if (error != 0)
        getErrorHandler()->error("Unable to write to file: " + filename + ": " + std::strerror(error));
}

log4cplus::helpers::Time DailyRollingFileAppender::getNextCompressionTime() {
    return log4cplus::helpers::now() + std::chrono::seconds(3600);
}

void DailyRollingFileAppender::appendRecord(const log4cplus::spi::InternalLoggingEvent& event) {
    if (!isAsSevereAsThreshold(event.getLogLevel()))
        return;
    {
        std::shared_lock<std::shared_mutex> descriptor(m_descriptorLock);
        if (m_settled && event.getTimestamp() < m_nextCheck) {
            // The thread's own text (the library's per-thread scratch pad).
            const std::string& text = formatEvent(event);
            const int error = writeAll(m_descriptor, text.data(), text.size());
            descriptor.unlock();
            if (error == 0)
                return;
            // Reported once per file, under the appender's lock.
            log4cplus::thread::MutexGuard guard(access_mutex);
            getErrorHandler()->error("Unable to write to file: " + filename + ": " + std::strerror(error));
            return;
        }
    }
    syncDoAppend(event);
}

void DailyRollingFileAppender::setLayout(std::unique_ptr<log4cplus::Layout> layout) {
    // No record is being formatted with the layout that goes. The appender's
    // lock first, as the rollover and the locked path take the two.
    log4cplus::thread::MutexGuard guard(access_mutex);
    std::unique_lock<std::shared_mutex> descriptor(m_descriptorLock);
    log4cplus::DailyRollingFileAppender::setLayout(std::move(layout));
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
        write(copy);
    } else {
        write(event);
    }
    // From now on the records of every thread go to this file side by side.
    m_settled = m_descriptor >= 0;
}

void DailyRollingFileAppender::compresslogs(bool closing) {
    const std::string saved = scheduledFilename;
    {
        // The writes under way end in the file being rolled over; the records
        // after them wait for the new file's header.
        std::unique_lock<std::shared_mutex> descriptor(m_descriptorLock);
        m_settled = false;
        m_nextCompressionTime = getNextCompressionTime();
        // The library's rollover deletes the piece numbered maxBackupIndex and
        // renumbers those below it: with pieces the compression has not taken
        // yet (a full disk), the number is one past the oldest there is, so
        // that no record on disk goes.
        maxBackupIndex = std::max(MaxBackupIndex, highestPiece(filename, saved) + 1);
        rollover(!closing);
        if (closing) {
            if (m_descriptor >= 0)
                ::close(m_descriptor);
            m_descriptor = -1;
        } else {
            openDescriptor();
        }
        m_nextCheck = std::min(m_nextCompressionTime, nextRolloverTime);
    }
    m_writeHeader = scheduledFilename != saved;

    // Every day's pieces, each day's into its own gzip file: those of the
    // rollover just made, and any an earlier compression could not take (a
    // disk full at a day's end leaves that day's).
    for (const auto& day : piecesByDay(filename))
        compressPieces(filename + "." + day.first + ".gz", day.second);
}

void DailyRollingFileAppender::close() {
    log4cplus::thread::MutexGuard guard(access_mutex);
    if (closed)
        return;
    compresslogs(true);
    log4cplus::FileAppenderBase::close();
    std::remove(filename.c_str());
}

} // namespace W4
