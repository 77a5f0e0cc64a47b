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

bool isProcessIdName(const std::string& name) {
    return !name.empty() && name.size() <= 9 && name.find_first_not_of("0123456789") == std::string::npos &&
           name[0] != '0';
}

// Empties and removes the session directory name inside the directory
// parent when it holds the certificate file and nothing else (what a start
// of the service leaves when it is killed); an empty directory cannot be
// told from one of the user's, and is kept. The entries are looked at,
// never followed.
void removeSession(int parent, const std::string& name, const struct stat& seen) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
        ::close(fd);
        return;
    }
    const int listing = ::dup(fd);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0)
            ::close(listing);
        ::close(fd);
        return;
    }
    bool onlyCertificate = true;
    bool certificate = false;
    while (const struct dirent* entry = ::readdir(entries)) {
        const std::string child = entry->d_name;
        if (child == CAListName)
            certificate = true;
        else if (child != "." && child != "..")
            onlyCertificate = false;
    }
    onlyCertificate = onlyCertificate && certificate;
    ::closedir(entries);
    if (onlyCertificate)
        ::unlinkat(fd, CAListName, 0);
    ::close(fd);
    if (onlyCertificate)
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The session directories that ended starts left in the working directory
// (a killed process keeps its certificate file): those named by the id of a
// process that no longer runs, directories of this user themselves (no
// links), that hold the certificate file and nothing else.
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
        if (isProcessIdName(name) && name != current)
            names.push_back(name);
    }
    ::closedir(entries);
    for (const std::string& name : names) {
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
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

} // namespace

void removeEndedSessions() {
    removeEndedSessions(sessionName());
}

const fs::path& sessionDirectory() {
    static fs::path slot;
    return cached(slot, [] {
        const fs::path name = sessionName();
        boost::system::error_code error;
        const bool made = Platform::makePrivateDirectory(name, error);
        if (error || !fs::is_directory(name))
            return fs::absolute(".");
        sessionMade = made;
        return fs::absolute(name);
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
        if (sessionMade)
            ::rmdir(path.parent_path().c_str());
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
