#pragma once

// CPU time and context switches of a process, by thread, from /proc: what
// the benchmarks report as CPU and wake-ups.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

namespace W4Bench {

inline std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// utime + stime in seconds from a stat line of /proc (process or thread).
inline double statCpuSeconds(const std::string& stat) {
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size())
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i == 11)
            utime = std::atof(field.c_str());
        if (i == 12)
            stime = std::atof(field.c_str());
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

inline long statusField(const std::string& status, const char* key) {
    const auto at = status.find(key);
    return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + std::strlen(key), nullptr, 10);
}

struct ThreadUsage {
    std::string name;
    double cpuSeconds = 0;
    long switches = 0; // voluntary and involuntary
};

struct Usage {
    double cpuSeconds = 0; // the whole process in clock ticks, ended threads included
    std::map<std::string, ThreadUsage> threads; // by thread id
};

inline Usage usageOf(pid_t pid) {
    Usage usage;
    const std::string root = "/proc/" + std::to_string(pid);
    usage.cpuSeconds = statCpuSeconds(fileText(root + "/stat"));
    DIR* tasks = ::opendir((root + "/task").c_str());
    if (!tasks)
        return usage;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = root + "/task/" + entry->d_name;
        ThreadUsage thread;
        thread.name = fileText(task + "/comm");
        if (!thread.name.empty() && thread.name.back() == '\n')
            thread.name.pop_back();
        // Time on the CPU in ns, where the kernel keeps it: the stat line's
        // clock ticks are too coarse for an idle thread.
        const std::string schedstat = fileText(task + "/schedstat");
        thread.cpuSeconds = schedstat.empty() ? statCpuSeconds(fileText(task + "/stat"))
                                              : std::atof(schedstat.c_str()) / 1e9;
        const std::string status = fileText(task + "/status");
        thread.switches =
            statusField(status, "voluntary_ctxt_switches:") + statusField(status, "nonvoluntary_ctxt_switches:");
        usage.threads[entry->d_name] = thread;
    }
    ::closedir(tasks);
    return usage;
}

// The change over a window: CPU in % of one core, wake-ups (context
// switches of all threads) per second, and the same by thread name.
struct Window {
    double cpuPercent = -1;
    double wakeupsPerSecond = -1;
    std::map<std::string, std::pair<double, double>> byName; // name: CPU %, wake-ups/s
};

// The CPU figure is the sum over the threads alive at the end, in ns where
// the kernel keeps it (an idle window, whose threads stay).
inline Window windowOf(const Usage& before, const Usage& after, double seconds) {
    Window window;
    double cpuSeconds = 0;
    double switches = 0;
    for (const auto& entry : after.threads) {
        const auto earlier = before.threads.find(entry.first);
        const double cpu = entry.second.cpuSeconds - (earlier == before.threads.end() ? 0 : earlier->second.cpuSeconds);
        const double count =
            double(entry.second.switches - (earlier == before.threads.end() ? 0 : earlier->second.switches));
        switches += count;
        cpuSeconds += cpu;
        auto& slot = window.byName[entry.second.name];
        slot.first += cpu / seconds * 100.0;
        slot.second += count / seconds;
    }
    window.wakeupsPerSecond = switches / seconds;
    window.cpuPercent = cpuSeconds / seconds * 100.0;
    return window;
}

} // namespace W4Bench
