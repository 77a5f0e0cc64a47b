#include "W4ScratchPath.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "W4Log.h"

namespace fs = boost::filesystem;

namespace W4 {
namespace AutoUpdate {

namespace {

// The mark before the name of an entry that is being made, and how long an
// entry may carry it before a sweep takes it for a leftover.
const char* const kMakingMark = ".";
const std::time_t kMakingSeconds = 600;

// Whether the maker that an unfinished entry's name gives (its pid comes
// first, at start) has ended: a pid that no process here has. A pid that
// another process has taken since counts as alive, and its entry waits out
// kMakingSeconds. A maker in another pid namespace names a pid of that
// namespace, which means nothing here: it counts as ended when no process
// here has that number, and its entry may go while it is still being made
// (before its lock is taken); the maker, finding it gone or locked, makes
// another. A whole entry is told by its lock alone.
bool makerEnded(const std::string& name, size_t start)
{
    size_t end = start;
    while (end < name.size() && end - start < 10 && name[end] >= '0' && name[end] <= '9')
        ++end;
    if (end == start || end >= name.size() || name[end] != '-')
        return false;
    const long pid = std::stol(name.substr(start, end - start));
    return pid > 0 && pid <= 0x7fffffffL && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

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

// The names in the directory open at fd, "." and ".." left out. The
// descriptor stays open and is left where it was.
bool entryNames(int fd, std::vector<std::string>& names)
{
    const int reader = ::dup(fd);
    if (reader < 0)
        return false;
    DIR* listing = ::fdopendir(reader);
    if (!listing) {
        ::close(reader);
        return false;
    }
    ::rewinddir(listing);
    errno = 0;
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const bool read = errno == 0;
    ::closedir(listing);
    return read;
}

// True when name inside the directory at dirFd is still the file described
// by held, looked at without following a link.
bool stillAt(int dirFd, const std::string& name, const struct stat& held)
{
    struct stat named {};
    return ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

// Removes the directory name inside parentFd, opened at fd, with all it
// holds. Every step goes by name relative to an open directory and never
// through a link: a link found inside is removed itself, and a directory
// swapped for a link meanwhile fails to open instead of being followed.
bool removeTree(int parentFd, const std::string& name, int fd)
{
    std::vector<std::string> names;
    if (!entryNames(fd, names))
        return false;
    for (const std::string& entry : names) {
        if (::unlinkat(fd, entry.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM))
            continue;
        const int child = ::openat(fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0)
            return false;
        const bool removed = removeTree(fd, entry, child);
        ::close(child);
        if (!removed)
            return false;
    }
    return ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0;
}

} // namespace

ScratchPath ScratchPath::create(const fs::path& parent, const std::string& prefix, Kind kind)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Made under a name that no sweep takes while it is new, locked,
        // and only then given its own name: a sweep never meets it unlocked.
        const std::string unique = uniqueSuffix();
        const fs::path making = parent / (kMakingMark + prefix + unique);
        const fs::path candidate = parent / (prefix + unique);
        int fd = -1;
        if (kind == File) {
            fd = ::open(making.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        } else if (::mkdir(making.c_str(), 0700) == 0) {
            // A umask that takes the owner's read bit leaves a directory
            // that cannot be opened to be locked: its mode is set first, by
            // name and never through a link.
            ::fchmodat(AT_FDCWD, making.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
            fd = openForLock(making);
            if (fd < 0) {
                const int error = errno;
                ::rmdir(making.c_str());
                errno = error;
            }
        }
        // A umask may take the owner's own bits from what open and mkdir
        // give: the owner reads and writes a file, and lists, searches and
        // writes a directory, whatever the umask.
        if (fd >= 0)
            ::fchmod(fd, kind == File ? 0600 : 0700);
        if (fd < 0) {
            // Taken already, or by a sweep of old leftovers from a maker
            // that stood still: another name.
            if (errno == EEXIST || errno == ENOENT)
                continue;
            W4_LOG_ERROR("Unable to create " << making << ": " << std::strerror(errno));
            return ScratchPath();
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error != EWOULDBLOCK) {
                // No lock can be taken here at all: what was made goes again,
                // for no clean-up could tell it from a live owner's.
                if (stillAt(making, fd))
                    ::unlinkat(AT_FDCWD, making.c_str(), kind == Directory ? AT_REMOVEDIR : 0);
                ::close(fd);
                W4_LOG_ERROR("Unable to lock " << making << ": " << std::strerror(error));
                return ScratchPath();
            }
            ::close(fd);
            continue;
        }
        if (!stillAt(making, fd)) {
            ::close(fd);
            continue;
        }
        int moved = ::renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL)
            moved = ::rename(making.c_str(), candidate.c_str()); // a file system without the flag
        if (moved != 0) {
            const int error = errno;
            ::unlinkat(AT_FDCWD, making.c_str(), kind == Directory ? AT_REMOVEDIR : 0);
            ::close(fd);
            if (error == EEXIST)
                continue;
            W4_LOG_ERROR("Unable to rename " << making << " to " << candidate << ": " << std::strerror(error));
            return ScratchPath();
        }
        ScratchPath made;
        made.m_path = candidate;
        made.m_lock = fd;
        return made;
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

bool ScratchPath::remove() const
{
    const int parentFd = ::open(m_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0)
        return false;
    const std::string name = m_path.filename().string();
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool removed = fd >= 0 ? removeTree(parentFd, name, fd)
                                 : ::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT;
    if (fd >= 0)
        ::close(fd);
    ::close(parentFd);
    return removed;
}

unsigned removeAbandoned(const fs::path& dir, const std::string& prefix)
{
    return removeAbandoned(dir, prefix, AnyKind);
}

unsigned removeAbandoned(const fs::path& dir, const std::string& prefix, Sweep sweep)
{
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        if (errno != ENOENT)
            W4_LOG_WARN("Unable to look for leftovers in " << dir << ": " << std::strerror(errno));
        return 0;
    }
    std::vector<std::string> candidates;
    if (!entryNames(dirFd, candidates)) {
        W4_LOG_WARN("Unable to look for leftovers in " << dir << ": " << std::strerror(errno));
        ::close(dirFd);
        return 0;
    }
    unsigned removed = 0;
    const uid_t self = ::geteuid();
    const std::string making = kMakingMark + prefix;
    const std::time_t now = std::time(nullptr);
    for (const std::string& name : candidates) {
        // An entry still being made carries the mark until it is locked; one
        // that still has it after a while, or whose maker has ended, is what
        // a maker left as it ended. A maker that meets its entry gone or
        // locked by a sweep makes another.
        const bool unfinished = name.compare(0, making.size(), making) == 0;
        if (!unfinished && name.compare(0, prefix.size(), prefix) != 0)
            continue;
        // Opened by name inside dir, never through a link.
        const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held {};
        // Only what this user made, of the kinds it makes here.
        const bool ours = ::fstat(fd, &held) == 0 && held.st_uid == self &&
                          (S_ISREG(held.st_mode) || (sweep == AnyKind && S_ISDIR(held.st_mode))) &&
                          (!unfinished || held.st_ctime + kMakingSeconds < now ||
                           makerEnded(name, making.size()));
        // Held: its owner is alive. Not held: its owner ended, and holding
        // the lock now keeps a new owner from taking the name meanwhile.
        if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillAt(dirFd, name, held)) {
            const bool gone =
                S_ISDIR(held.st_mode) ? removeTree(dirFd, name, fd) : ::unlinkat(dirFd, name.c_str(), 0) == 0;
            if (!gone) {
                W4_LOG_WARN("Unable to remove the leftover " << dir / name << ": " << std::strerror(errno));
            } else {
                W4_LOG_INFO("Removed the leftover " << dir / name);
                ++removed;
            }
        }
        ::close(fd);
    }
    ::close(dirFd);
    return removed;
}

} // namespace AutoUpdate
} // namespace W4
