// The Linux side of the platform library: where the user's application data
// lives, the temporary and downloads directories, the environment, shell
// commands, and the session and process-owner queries.

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <sys/stat.h>

#include "W4Log.h"
#include "W4Platform.h"
#include "W4PlatformCache.h"
#include "W4ProcessRunner.h"

namespace fs = boost::filesystem;

namespace W4 {
namespace Platform {

namespace {

bool isDirectory(const fs::path& path) {
    boost::system::error_code error;
    return fs::is_directory(fs::status(path, error));
}

// HOME, or /tmp (when it is a directory) or "." without it.
fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"))
        return home;
    return isDirectory("/tmp") ? fs::path("/tmp") : fs::path(".");
}

} // namespace

// The user's application data: $XDG_DATA_HOME when it is set and absolute,
// else ~/.local/share.
const fs::path& appDataDirectory() {
    static fs::path slot;
    return cached(slot, [] {
        const char* xdg = std::getenv("XDG_DATA_HOME");
        if (xdg && fs::path(xdg).is_absolute())
            return fs::path(xdg);
        return homeDirectory() / ".local" / "share";
    });
}

const fs::path& localAppDataDirectory() {
    return appDataDirectory();
}

const fs::path& tempDirectory() {
    static fs::path slot;
    return cached(slot, [] {
        const char* tmp = std::getenv("TMPDIR");
        if (tmp && isDirectory(tmp))
            return fs::path(tmp);
        return isDirectory("/tmp") ? fs::path("/tmp") : fs::path(".");
    });
}

const fs::path& downloadsDirectory() {
    static fs::path slot;
    return cached(slot, [] {
        if (const char* home = std::getenv("HOME"))
            return fs::path(home) / "Downloads";
        return tempDirectory();
    });
}

int setEnv(const char* name, const char* value) {
    return ::setenv(name, value, 1);
}

int runCommand(const std::string& command, const fs::path& output, const fs::path& workingDir) {
    std::string line;
    // "&&": a command meant for workingDir never runs anywhere else.
    if (!workingDir.empty())
        line += "cd " + shellQuote(workingDir.string()) + " && ";
    line += command;
    if (!output.empty())
        line += " > " + shellQuote(output.string());
    // Run as every program is run: reading nothing of ours, unable to
    // prompt, within a time limit and never outliving this process.
    return W4::Compression::runProgram({"/bin/sh", "-c", line}, fs::path(), fs::path());
}

// A graphical session is there when the session manager or a display says so.
bool isSystemSessionActive() {
    for (const char* name : {"XDG_SESSION_TYPE", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

std::string processOwner(uint32_t pid) {
    struct stat info;
    const std::string path = "/proc/" + std::to_string(pid);
    if (::stat(path.c_str(), &info) == 0)
        return std::to_string(info.st_uid);
    if (errno == ENOENT)
        W4_LOG_INFO("Unable to get process info for pid: " << pid);
    else
        W4_LOG_ERROR("Error while getting process info for pid: " << pid);
    return std::string();
}

} // namespace Platform
} // namespace W4
