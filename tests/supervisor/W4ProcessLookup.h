#pragma once

// Finds the processes that the supervisor started, by the program they run,
// and prepares the argument vectors of those a test starts itself.

#include <string>
#include <vector>

#include <sys/types.h>

#include <boost/filesystem.hpp>

#include "W4TestSupport.h"

namespace W4Test {

// True while pid runs; an ended child not yet reaped by its new parent
// counts as ended.
inline bool alive(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t state = stat.rfind(") ");
    return state != std::string::npos && stat[state + 2] != 'Z' && stat[state + 2] != 'X';
}

// The pid of the process that runs this program, or -1.
inline pid_t processOf(const boost::filesystem::path& program) {
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        boost::system::error_code unreadable;
        if (boost::filesystem::read_symlink(it->path() / "exe", unreadable) == program && alive(std::stoi(name)))
            return std::stoi(name);
    }
    return -1;
}

// Pointers to the texts of items, ended by a null one, as execve takes them;
// valid while items lives unchanged.
inline std::vector<char*> execVector(std::vector<std::string>& items) {
    std::vector<char*> pointers;
    for (std::string& item : items)
        pointers.push_back(&item[0]);
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace W4Test
