#pragma once

// Runs the current test again in a child process of its own, after enter has
// put the child where it should run (new namespaces, mounts...). The copy
// reads /dev/null, ends with this process and within the limit, and finds
// variable set, by which the test knows it is the copy.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace W4Test {

// True when the copy passed. enter runs in the child between fork and exec
// and answers false when the child cannot be set up.
inline bool passesInCopy(const char* variable, const std::function<bool()>& enter, std::chrono::minutes limit) {
    using Clock = std::chrono::steady_clock;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(3);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, 0);
        if (!enter())
            ::_exit(4);
        ::setenv(variable, "1", 1);
        char* const argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
        ::execv("/proc/self/exe", argv);
        ::_exit(127);
    }
    int status = -1;
    const auto deadline = Clock::now() + limit;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "the copy of the test did not end in time";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace W4Test
