#pragma once

// Finds the processes that the supervisor started, by the program they run,
// and prepares the argument vectors of those a test starts itself.

#include <string>
#include <vector>

#include <sys/types.h>

#include <boost/filesystem.hpp>

#include "W4SupervisedProcesses.h"

namespace W4Test {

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
