#include "W4Platform.h"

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

fs::path createTempFile(const fs::path& parent) {
    return createExclusive(parent, [](const fs::path& path) {
        int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    });
}

fs::path createTempDirectory(const fs::path& parent) {
    return createExclusive(parent, [](const fs::path& path) { return ::mkdir(path.c_str(), 0700) == 0; });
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
            fs::create_directory(target, error);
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
