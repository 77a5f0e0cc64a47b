#include "W4Util.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "W4Log.h"
#include "W4Platform.h"
#include "W4PlatformCache.h"
#include "W4Version.h"

namespace fs = boost::filesystem;

namespace W4 {
namespace Util {

using Platform::cached;

namespace {

const char CAListName[] = "calist.cert";

// Held, locked, by the service whose session directory holds it, from the
// directory's first use to the process's end: the kernel lets the lock go
// when the process ends, however it ends, so a lock that can be taken proves
// its owner gone (a process id proves nothing: another namespace or a
// chosen identifier may name a live service by a number no process here
// has).
const char LockName[] = "session.lock";

// The lock file of the directory opened as dir, opened without following a
// link and locked without waiting: its descriptor, or -1 when there is none
// of this user's or another process holds it.
int lockOf(int dir, bool create) {
    const int fd = ::openat(dir, LockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0)
        return -1;
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::getuid() ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    // The owner's to read and write whatever the umask took, so that a later
    // start can open it to prove this one ended.
    if ((file.st_mode & 07777) != 0600)
        ::fchmod(fd, 0600);
    // A start that cleaned the directory away after this opened the file
    // holds nothing: the lock is on a file no longer named there.
    struct stat named {};
    if (::fstatat(dir, LockName, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != file.st_dev ||
        named.st_ino != file.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Empties and removes the session directory name inside the directory
// parent when its owner has ended (its lock can be taken) and it holds the
// lock file, the certificate file and nothing else (what a start of the
// service leaves when it is killed). A directory without the lock file
// cannot be proved ended and is kept. The entries are looked at, never
// followed.
void removeSession(int parent, const std::string& name, const struct stat& seen) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
        ::close(fd);
        return;
    }
    const int lock = lockOf(fd, false);
    if (lock < 0) {
        ::close(fd);
        return;
    }
    const int listing = ::dup(fd);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0)
            ::close(listing);
        ::close(lock);
        ::close(fd);
        return;
    }
    bool ours = true;
    while (const struct dirent* entry = ::readdir(entries)) {
        const std::string child = entry->d_name;
        if (child != CAListName && child != LockName && child != "." && child != "..")
            ours = false;
    }
    ::closedir(entries);
    if (ours) {
        ::unlinkat(fd, CAListName, 0);
        // Unnamed while still locked: a start that opened it meanwhile sees
        // it gone and makes its own.
        ::unlinkat(fd, LockName, 0);
    }
    ::close(lock);
    ::close(fd);
    if (ours)
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The session directories that ended starts left in the working directory
// (a killed process keeps its certificate file): directories of this user
// themselves (no links) whose lock is free, that hold the lock file, the
// certificate file and nothing else.
void removeEndedSessions(const std::string& current) {
    const int parent = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return;
    const int listing = ::dup(parent);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0)
            ::close(listing);
        ::close(parent);
        return;
    }
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != current)
            names.push_back(name);
    }
    ::closedir(entries);
    for (const std::string& name : names) {
        struct stat seen {};
        if (::fstatat(parent, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(seen.st_mode) ||
            seen.st_uid != ::getuid())
            continue;
        removeSession(parent, name, seen);
    }
    ::close(parent);
}

} // namespace

const fs::path& talvoDirectory() {
    return Platform::talvoDirectory();
}

const fs::path& binDirectory() {
    return Platform::binDirectory();
}

const fs::path& baseLogsDirectory() {
    return Platform::logsDirectory();
}

const fs::path& logsDirectory() {
    static fs::path slot;
    return cached(slot, [] { return fs::absolute(baseLogsDirectory() / SoftphoneVersion); });
}

namespace {

std::string sessionName() {
    const char* identifier = std::getenv("__W4_SOFTPHONE_IDENTIFIER");
    return identifier ? std::string(identifier) : std::to_string(::getpid());
}

// Whether this process made its session directory (not the working
// directory in its place); written once, before the first sessionDirectory()
// returns.
bool sessionMade = false;
// The session directory's lock file, held for the process's life; -1 when
// the session is the working directory.
int sessionLock = -1;

// The lock of the directory name (a directory of this user, not a link),
// or -1.
int lockDirectory(const fs::path& name) {
    const int dir = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return -1;
    struct stat seen {};
    const int lock = ::fstat(dir, &seen) == 0 && seen.st_uid == ::getuid() ? lockOf(dir, true) : -1;
    ::close(dir);
    return lock;
}

// Leaves the session directory this process made: its lock file goes while
// still held, then the directory, once empty.
void leaveSession(const fs::path& directory) {
    if (!sessionMade || sessionLock < 0)
        return;
    ::unlink((directory / LockName).c_str());
    ::rmdir(directory.c_str());
}

} // namespace

void removeEndedSessions() {
    removeEndedSessions(sessionName());
}

const fs::path& sessionDirectory() {
    static fs::path slot;
    return cached(slot, [] {
        const fs::path name = sessionName();
        // A start that found the directory ended and removed it meanwhile
        // leaves nothing to lock: the directory is made again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            boost::system::error_code error;
            const bool made = Platform::makePrivateDirectory(name, error);
            if (error || !fs::is_directory(name))
                return fs::absolute(".");
            // A directory of the name with a lock file no live process holds
            // is the session directory of a run that ended (one killed, of
            // the same identifier): taken over, it is this process's own and
            // goes at its end like one it made.
            struct stat ended {};
            const bool session = ::lstat((name / LockName).c_str(), &ended) == 0 && S_ISREG(ended.st_mode);
            sessionLock = lockDirectory(name);
            if (sessionLock >= 0) {
                sessionMade = made || session;
                return fs::absolute(name);
            }
            struct stat lockFile {};
            if (::lstat((name / LockName).c_str(), &lockFile) == 0)
                break;
        }
        // Another live service (of the same identifier, or the same process
        // id in another namespace) owns the directory of this name: this
        // process makes a directory of its own beside it.
        std::string unique = (name.string() + "-XXXXXX");
        if (::mkdtemp(&unique[0]) != nullptr) {
            // mkdtemp's mode is cut by the umask: the directory is made
            // private to the user, as the directory of the name is.
            const int made = ::open(unique.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (made >= 0) {
                ::fchmod(made, 0700);
                ::close(made);
            }
            sessionLock = lockDirectory(unique);
            if (sessionLock >= 0) {
                sessionMade = true;
                return fs::absolute(unique);
            }
            ::rmdir(unique.c_str());
        }
        W4_LOG_WARN("The session directory " << name << " belongs to a live service; using the working directory");
        return fs::absolute(".");
    });
}

namespace {

// The certificate file of this process; deleted when the process exits,
// and with it the session directory this process made, once empty.
struct File {
    fs::path path;
    std::mutex mutex;
    ~File() {
        boost::system::error_code ignored;
        if (path.empty())
            return;
        fs::remove_all(path, ignored);
        leaveSession(path.parent_path());
    }
};

} // namespace

const fs::path& CAListFile() {
    static File cafile;
    std::lock_guard<std::mutex> lock(cafile.mutex);
    if (cafile.path.empty()) {
        const fs::path path = fs::absolute(sessionDirectory() / CAListName);
        retrieveRootCACertificates(path);
        cafile.path = path;
    }
    return cafile.path;
}

const fs::path& debugSwitchFile() {
    static fs::path slot;
    return cached(slot, [] { return fs::absolute(binDirectory() / "softphone.debug"); });
}

const fs::path& logFilename() {
    static fs::path slot;
    return cached(slot, [] {
        std::time_t now = std::time(nullptr);
        std::tm parts{};
        gmtime_r(&now, &parts);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &parts);
        return fs::absolute(logsDirectory() / ("talvophone-" + std::string(stamp) + "-" + std::to_string(::getpid())));
    });
}

} // namespace Util
} // namespace W4
