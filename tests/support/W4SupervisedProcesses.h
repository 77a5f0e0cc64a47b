#pragma once

// Helpers for tests that run the supervisor with the real service: which
// processes live, the logs the programs write (plain or gzip), and frames
// written into the service's standard input.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include "W4TestSupport.h"

namespace W4Test {

inline bool alive(pid_t pid) {
    // An ended child not yet reaped by its parent counts as ended.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t state = stat.rfind(") ");
    return state != std::string::npos && stat[state + 2] != 'Z' && stat[state + 2] != 'X';
}

// Live processes started from a program under root, with that program.
inline std::map<pid_t, boost::filesystem::path> processesUnder(const boost::filesystem::path& root) {
    namespace fs = boost::filesystem;
    std::map<pid_t, fs::path> found;
    const std::string prefix = root.string() + "/";
    boost::system::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        boost::system::error_code unreadable;
        const fs::path exe = fs::read_symlink(it->path() / "exe", unreadable);
        if (!unreadable && exe.string().compare(0, prefix.size(), prefix) == 0 && alive(std::stoi(name)))
            found[std::stoi(name)] = exe;
    }
    return found;
}

// Plain or gzip files alike.
inline std::string readLog(const boost::filesystem::path& path) {
    std::string text;
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file)
        return text;
    char buffer[65536];
    int count;
    while ((count = gzread(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(count));
    gzclose(file);
    return text;
}

inline std::vector<boost::filesystem::path> filesIn(const boost::filesystem::path& directory) {
    namespace fs = boost::filesystem;
    std::vector<fs::path> files;
    boost::system::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        files.push_back(it->path());
    std::sort(files.begin(), files.end());
    return files;
}

// Every log file of the directory, in name order.
inline std::string logsIn(const boost::filesystem::path& directory) {
    std::string text;
    for (const boost::filesystem::path& file : filesIn(directory))
        text += readLog(file);
    return text;
}

inline std::string frame(const std::string& body) {
    const uint32_t length = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&length), 4) + body;
}

// Writes frames into the service's standard input, which the supervisor
// holds: through the pipe itself, so that the supervisor's end stays the only
// writer once this one is closed.
inline bool sendToService(pid_t service, const std::string& frames) {
    const int fd = ::open(("/proc/" + std::to_string(service) + "/fd/0").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, frames.data(), frames.size()) == static_cast<ssize_t>(frames.size());
    ::close(fd);
    return written;
}

} // namespace W4Test
