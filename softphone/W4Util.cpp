#include "W4Util.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include <boost/filesystem.hpp>
#include <unistd.h>

#include "W4Log.h"
#include "W4Platform.h"
#include "W4PlatformCache.h"
#include "W4Version.h"

namespace fs = boost::filesystem;

namespace W4 {
namespace Util {

using Platform::cached;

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

const fs::path& sessionDirectory() {
    static fs::path slot;
    return cached(slot, [] {
        const char* identifier = std::getenv("__W4_SOFTPHONE_IDENTIFIER");
        const fs::path name = identifier ? std::string(identifier) : std::to_string(::getpid());
        boost::system::error_code error;
        fs::create_directory(name, error);
        if (error || !fs::is_directory(name))
            return fs::absolute(".");
        return fs::absolute(name);
    });
}

namespace {

// The certificate file of this process; deleted when the process exits.
struct File {
    fs::path path;
    std::mutex mutex;
    ~File() {
        boost::system::error_code ignored;
        if (!path.empty())
            fs::remove_all(path, ignored);
    }
};

} // namespace

const fs::path& CAListFile() {
    static File cafile;
    std::lock_guard<std::mutex> lock(cafile.mutex);
    if (cafile.path.empty()) {
        const fs::path path = fs::absolute(sessionDirectory() / "calist.cert");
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
