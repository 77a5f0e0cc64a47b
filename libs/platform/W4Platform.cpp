#include "W4Platform.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <regex>

#include <boost/filesystem.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "W4Log.h"
#include "W4PlatformCache.h"

namespace fs = boost::filesystem;

namespace W4 {
namespace Platform {

namespace {

fs::path fromEnv(const char* name, const fs::path& fallback) {
    const char* value = std::getenv(name);
    return value ? fs::path(value) : fallback;
}

} // namespace

const fs::path& cached(fs::path& slot, const std::function<fs::path()>& compute) {
    static std::recursive_mutex mutex;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (slot.empty())
        slot = compute();
    return slot;
}

fs::path talvoDirectoryFromParent(const fs::path& parent) {
    return fs::absolute(parent / "Talvo");
}

const fs::path& talvoDirectory() {
    static fs::path slot;
    return cached(slot, [] { return talvoDirectoryFromParent(appDataDirectory()); });
}

const fs::path& localTalvoDirectory() {
    static fs::path slot;
    return cached(slot, [] { return talvoDirectoryFromParent(localAppDataDirectory()); });
}

const fs::path& localProductDirectory() {
    static fs::path slot;
    return cached(slot, [] { return localTalvoDirectory() / "TalvoSoftphone-10.0"; });
}

const fs::path& logsDirectory() {
    static fs::path slot;
    static const char* variable = std::getenv("W4_SOFTPHONE_LOG_DIR");
    return cached(slot, [] {
        if (variable && *variable)
            return fs::path(variable);
        return fs::absolute(localProductDirectory() / "logs");
    });
}

const fs::path& binDirectory() {
    static fs::path slot;
    return cached(slot, [] { return fromEnv("__W4_PRODUCT_BIN_DIR", "."); });
}

const fs::path& installationDirectory() {
    static fs::path slot;
    return cached(slot, [] { return fromEnv("__W4_PRODUCT_INSTALLATION_DIR", "."); });
}

void initializeEnv(const fs::path& installationDir) {
    setEnv("__W4_PRODUCT_BIN_DIR", fs::absolute(localProductDirectory() / "bin").c_str());
    setEnv("__W4_PRODUCT_INSTALLATION_DIR", fs::absolute(installationDir).c_str());
}

int lockDescriptor(int fd) {
    // The private duplicate is not inherited by programs the process runs.
    int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, fd);
    ::close(devNull);
    return duplicate;
}

const std::string& autoUpdatePackName() {
    static const std::string name = "TalvoSoftphone-Mac.zip";
    return name;
}

std::string uniqueName() {
    std::srand(static_cast<unsigned>(std::clock()));
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
    return "w4-temp-" + std::to_string(ticks) + "-" + std::to_string(std::rand());
}

namespace {

fs::path createExclusive(const fs::path& parent, const std::function<bool(const fs::path&)>& create) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = parent / uniqueName();
        if (create(candidate))
            return candidate;
        if (errno != EEXIST)
            break;
    }
    return fs::path();
}

} // namespace

// Both are the owner's to read and write (and to search, a directory),
// whatever the umask: one may take the owner's own bits from what open and
// mkdir give.
fs::path createTempFile(const fs::path& parent) {
    return createExclusive(parent, [](const fs::path& path) {
        int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        ::fchmod(fd, 0600);
        ::close(fd);
        return true;
    });
}

void giveOwnerReadWrite(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0600) != 0600)
        ::fchmod(fd, (status.st_mode & 07777) | 0600);
}

fs::path createTempDirectory(const fs::path& parent) {
    return createExclusive(parent, [](const fs::path& path) {
        if (::mkdir(path.c_str(), 0700) != 0)
            return false;
        // Before it is opened, which a umask that takes the owner's read bit
        // would not let happen; never through a link.
        ::fchmodat(AT_FDCWD, path.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
        // What was made is opened without following a link: one swapped in
        // meanwhile keeps its mode.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            ::fchmod(fd, 0700);
            ::close(fd);
        }
        return true;
    });
}

namespace {

boost::system::error_code lastError() {
    return boost::system::error_code(errno, boost::system::system_category());
}

// Directories on the way are opened only to be walked through (O_PATH): a
// directory the user may search but not list is no obstacle.
const int WalkFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Opens the directory name inside the directory at; a link is followed only
// when it belongs to this user or to root. -1 with errno on failure.
int openDirectoryAt(int at, const char* name) {
    // With O_PATH a link is refused by O_DIRECTORY (ENOTDIR), not by
    // O_NOFOLLOW (ELOOP).
    const int fd = ::openat(at, name, WalkFlags | O_NOFOLLOW);
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR))
        return fd;
    struct stat link {};
    if (::fstatat(at, name, &link, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISLNK(link.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (link.st_uid != ::geteuid() && link.st_uid != 0) {
        errno = EPERM;
        return -1;
    }
    return ::openat(at, name, WalkFlags);
}

// Makes name inside the directory at, owner-only, unless it exists; the
// descriptor of the directory, or -1 with errno.
int makePrivateDirectoryAt(int at, const char* name, bool& made) {
    made = ::mkdirat(at, name, 0700) == 0;
    if (!made && errno != EEXIST)
        return -1;
    // A umask that takes the owner's read bit leaves a directory that cannot
    // be opened: its mode is set first, by name and never through a link.
    if (made)
        ::fchmodat(at, name, 0700, AT_SYMLINK_NOFOLLOW);
    // What was made is opened without following a link: one swapped in
    // meanwhile fails.
    const int fd = made ? ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                        : openDirectoryAt(at, name);
    // A umask can take bits from what mkdir gives, never add any.
    if (fd >= 0 && made)
        ::fchmod(fd, 0700);
    return fd;
}

} // namespace

bool makePrivateDirectory(const fs::path& path, boost::system::error_code& error) {
    error.clear();
    const fs::path absolute = fs::absolute(path);
    const int parent = ::open(absolute.parent_path().empty() ? "/" : absolute.parent_path().c_str(), WalkFlags);
    if (parent < 0) {
        error = lastError();
        return false;
    }
    bool made = false;
    const int fd = makePrivateDirectoryAt(parent, absolute.filename().c_str(), made);
    if (fd < 0)
        error = lastError();
    else
        ::close(fd);
    ::close(parent);
    return made && !error;
}

bool makePrivateDirectories(const fs::path& path, boost::system::error_code& error) {
    error.clear();
    int fd = ::open("/", WalkFlags);
    if (fd < 0) {
        error = lastError();
        return false;
    }
    bool made = false;
    for (const fs::path& part : fs::absolute(path).relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".")
            continue;
        const int next = makePrivateDirectoryAt(fd, name.c_str(), made);
        if (next < 0) {
            error = lastError();
            break;
        }
        ::close(fd);
        fd = next;
    }
    ::close(fd);
    return made && !error;
}

bool copyDirectory(fs::path from, fs::path to) {
    for (fs::directory_iterator it(from), end; it != end; ++it) {
        const fs::path entry = it->path();
        const fs::path target = to / entry.filename();
        boost::system::error_code error;
        if (fs::is_symlink(fs::symlink_status(entry))) {
            fs::copy_symlink(entry, target, error);
            if (error) {
                W4_LOG_ERROR("Unable to copy " << entry << " symlink to " << to << ", error: " << error.message());
                return false;
            }
            continue;
        }
        if (fs::is_directory(fs::status(entry))) {
            makePrivateDirectory(target, error);
            if (error) {
                W4_LOG_ERROR("Unable to create " << target << " directory, error: " << error.message());
                return false;
            }
            if (!copyDirectory(entry, target))
                return false;
            continue;
        }
        fs::copy_file(entry, target, fs::copy_option::overwrite_if_exists, error);
        if (error) {
            W4_LOG_ERROR("Unable to copy " << entry << " file to " << to << ", error: " << error.message());
            return false;
        }
    }
    return true;
}

void removeOldLogs(const fs::path& directory) {
    const std::time_t now = std::time(nullptr);
    boost::system::error_code error;
    fs::directory_iterator it(directory, error), end;
    for (; !error && it != end; it.increment(error)) {
        boost::system::error_code ignored;
        std::time_t written = fs::last_write_time(it->path(), ignored);
        if (!ignored && written < now - 345600)
            fs::remove(it->path(), ignored);
    }
}

std::string shellQuote(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '$' || c == '`' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

SoftphoneMode softphoneMode() {
    static SoftphoneMode mode = static_cast<SoftphoneMode>(0);
    if (mode != 0)
        return mode;
    auto isFile = [](const char* name) {
        boost::system::error_code error;
        return fs::is_regular_file(fs::status(installationDirectory() / name, error));
    };
    const char* word = "regular";
    mode = Regular;
    if (isFile("vdi_proxy_mode")) {
        mode = VdiProxy;
        word = "vdi proxy";
    } else if (isFile("vdi_client_mode")) {
        mode = VdiClient;
        word = "vdi client";
    }
    W4_LOG_DEBUG("softphone is in " << word << " mode");
    return mode;
}

std::string vdiRemoteIp() {
    static const std::string address = [] {
        const char* value = std::getenv("W4_SOFTPHONE_VDI_REMOTE_IP");
        W4_LOG_DEBUG("W4_SOFTPHONE_VDI_REMOTE_IP = " << (value ? value : "NULL"));
        if (value)
            return std::string(value);
        return std::string(softphoneMode() == VdiProxy ? "auto" : "");
    }();
    W4_TRACE_STATIC("address = " << address);
    return address;
}

std::string hideSecretInfo(const std::string& text) {
    static const std::regex secret("(\")(password)(\":\")(.*?)(\")");
    return std::regex_replace(text, secret, "$1$2$3*$5");
}

} // namespace Platform

namespace Util {

std::ostream& operator<<(std::ostream& out, StreamType type) {
    switch (type) {
    case In: return out << "in";
    case Out: return out << "out";
    case Error: return out << "error";
    }
    return out;
}

std::string streamName(StreamType type, const std::string& suffix) {
    std::ostringstream name;
    name << type << "-" << suffix;
    return name.str();
}

} // namespace Util

} // namespace W4
