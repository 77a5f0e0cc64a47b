// scripts/start-supervisor.sh, the start of `bash scripts/run.sh
// --supervisor`, started a second time on the same run directory while the
// first supervisor runs: it changes nothing, says so and fails, and the
// first supervisor goes on restarting its service.

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "W4PeerProcess.h"
#include "W4ProcessLookup.h"
#include "W4TestSupport.h"

namespace fs = boost::filesystem;

namespace {

using namespace std::chrono_literals;
using W4Test::alive;
using W4Test::processOf;
using W4Test::TempDir;
using W4Test::waitUntil;

// The script on run, its output (both streams) into output; answers its pid.
pid_t startScript(const TempDir& dir, const fs::path& run, const fs::path& output) {
    std::vector<std::string> args = {"/bin/bash", std::string(W4_TEST_SOURCE_DIR) + "/scripts/start-supervisor.sh",
                                     W4_TEST_BIN_DIR, run.string()};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
                                    "W4_SOFTPHONE_ALLOWED_DOMAINS=127.0.0.1"};
    std::vector<char*> argv = W4Test::execVector(args);
    std::vector<char*> envp = W4Test::execVector(env);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in);
    ::close(out);
    return pid;
}

// The exit status of pid once it ended within the bound, or -1.
int exitStatus(pid_t pid, std::chrono::seconds bound) {
    int status = -1;
    const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound, 50ms);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(SupervisorScript, ASecondStartLeavesTheRunningSupervisorAndItsProgramsAlone) {
    TempDir dir;
    fs::create_directories(dir / "home");
    const fs::path run = dir / "run";
    const fs::path version = run / "data" / "Talvo" / "TalvoSoftphone-10.0" / "bin" / "1.4090.0";
    const fs::path serviceProgram = version / "TalvoSoftphoneService";
    const fs::path trayProgram = version / "TalvoSoftphoneTray.app" / "Contents" / "MacOS" / "TalvoSoftphoneTray";

    const pid_t first = startScript(dir, run, dir / "first.txt");
    ASSERT_GT(first, 0);
    // Whatever fails below, nothing started here outlives the test.
    struct Reaper {
        pid_t supervisor;
        std::vector<fs::path> programs;
        ~Reaper() {
            ::kill(supervisor, SIGKILL);
            ::waitpid(supervisor, nullptr, 0);
            for (const fs::path& program : programs)
                for (pid_t pid = processOf(program); pid > 0; pid = processOf(program))
                    ::kill(pid, SIGKILL);
        }
    } reaper{first, {serviceProgram, trayProgram}};
    pid_t service = -1;
    ASSERT_TRUE(waitUntil([&] { return (service = processOf(serviceProgram)) > 0 && processOf(trayProgram) > 0; },
                          60s, 100ms))
        << W4Test::readFile(dir / "first.txt");

    const pid_t second = startScript(dir, run, dir / "second.txt");
    ASSERT_GT(second, 0);
    const int status = exitStatus(second, 60s);
    if (status < 0)
        ::kill(second, SIGKILL);
    const std::string said = W4Test::readFile(dir / "second.txt");
    EXPECT_GT(status, 0) << said;
    EXPECT_NE(std::string::npos, said.find("a supervisor is already running on " + run.string())) << said;
    EXPECT_TRUE(fs::is_regular_file(serviceProgram));
    EXPECT_TRUE(fs::is_regular_file(trayProgram));
    EXPECT_TRUE(alive(first));
    EXPECT_TRUE(alive(service));

    // The first supervisor still restarts the service it runs.
    ASSERT_EQ(0, ::kill(service, SIGKILL));
    pid_t restarted = -1;
    EXPECT_TRUE(waitUntil([&] { return (restarted = processOf(serviceProgram)) > 0 && restarted != service; }, 30s,
                          100ms))
        << W4Test::readFile(dir / "first.txt");
}
