#include "W4ScratchPath.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "W4Log.h"

namespace fs = boost::filesystem;

namespace W4 {
namespace AutoUpdate {

namespace {

// A name that no other owner picks: this process, the time and a count.
std::string uniqueSuffix()
{
    static std::atomic<unsigned> counter(0);
    const auto ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return std::to_string(::getpid()) + "-" + std::to_string(ticks) + "-" + std::to_string(++counter);
}

// True when path still names the file that fd has open: the lock taken on
// fd then guards what is found at path.
bool stillAt(const fs::path& path, int fd)
{
    struct stat named {};
    struct stat held {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

// Opens path for its lock without following a link at it and without
// waiting on anything that is not a regular file or a directory.
int openForLock(const fs::path& path)
{
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

} // namespace

ScratchPath ScratchPath::create(const fs::path& parent, const std::string& prefix, Kind kind)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = parent / (prefix + uniqueSuffix());
        int fd = -1;
        if (kind == File) {
            fd = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        } else if (::mkdir(candidate.c_str(), 0700) == 0) {
            fd = openForLock(candidate);
        }
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            W4_LOG_ERROR("Unable to create " << candidate << ": " << std::strerror(errno));
            return ScratchPath();
        }
        // Another process's clean-up may have found it unlocked and taken
        // it away in the moment before the lock: then make another.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillAt(candidate, fd)) {
            ScratchPath made;
            made.m_path = candidate;
            made.m_lock = fd;
            return made;
        }
        ::close(fd);
    }
    W4_LOG_ERROR("Unable to create a new entry in " << parent);
    return ScratchPath();
}

ScratchPath::ScratchPath(ScratchPath&& other) noexcept : m_path(std::move(other.m_path)), m_lock(other.m_lock)
{
    other.m_lock = -1;
}

ScratchPath& ScratchPath::operator=(ScratchPath&& other) noexcept
{
    if (this != &other) {
        if (m_lock >= 0)
            ::close(m_lock);
        m_path = std::move(other.m_path);
        m_lock = other.m_lock;
        other.m_lock = -1;
    }
    return *this;
}

ScratchPath::~ScratchPath()
{
    if (m_lock >= 0)
        ::close(m_lock);
}

unsigned removeAbandoned(const fs::path& dir, const std::string& prefix)
{
    boost::system::error_code error;
    std::vector<fs::path> candidates;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().compare(0, prefix.size(), prefix) == 0)
            candidates.push_back(it->path());
    if (error) {
        W4_LOG_WARN("Unable to look for leftovers in " << dir << ": " << error.message());
        return 0;
    }
    unsigned removed = 0;
    for (const fs::path& path : candidates) {
        const int fd = openForLock(path);
        if (fd < 0)
            continue;
        // Held: its owner is alive. Not held: its owner ended, and holding
        // the lock now keeps a new owner from taking the name meanwhile.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillAt(path, fd)) {
            boost::system::error_code removal;
            fs::remove_all(path, removal);
            if (removal) {
                W4_LOG_WARN("Unable to remove the leftover " << path << ": " << removal.message());
            } else {
                W4_LOG_INFO("Removed the leftover " << path);
                ++removed;
            }
        }
        ::close(fd);
    }
    return removed;
}

} // namespace AutoUpdate
} // namespace W4
