// The program runner: what a program it starts can reach of the process that
// started it, and how long it can live.

#include "W4Compression.h"
#include "W4ProcessRunner.h"
#include "W4TestSupport.h"
#include "W4TestZip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using W4::Compression::ProgramRun;
using W4::Compression::RunResult;
using W4Test::readFile;
using W4Test::TempDir;

namespace {

// True when the process is gone: no longer there, or only a zombie that
// nobody reaped.
bool gone(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return true;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end == std::string::npos || (end + 2 < stat.size() && stat[end + 2] == 'Z');
}

bool goneWithin(pid_t pid, std::chrono::seconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

pid_t waitForPid(const fs::path& file)
{
    for (int i = 0; i < 500; ++i) {
        const std::string text = readFile(file);
        if (!text.empty() && text.back() == '\n')
            return static_cast<pid_t>(std::stol(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

} // namespace

// Standard input is never ours (a client's channel, say): a program that
// reads it gets end of input at once. Nor does it get any other descriptor
// of ours.
TEST(ProcessRunner, AProgramReadsNothingOfOurs)
{
    TempDir dir;
    int input[2];
    ASSERT_EQ(0, ::pipe(input));
    ASSERT_EQ(6, ::write(input[1], "frame\n", 6));
    ::close(input[1]);
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_EQ(STDIN_FILENO, ::dup2(input[0], STDIN_FILENO));
    const int inherited = ::open("/dev/null", O_RDONLY); // without close-on-exec

    const std::string script = "cat; [ -e /proc/$$/fd/" + std::to_string(inherited) + " ] && echo leaked; echo end";
    const int status = W4::Compression::runProgram({"sh", "-c", script}, dir / "out", fs::path());

    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(inherited);
    char left[16] = {};
    ::fcntl(input[0], F_SETFL, O_NONBLOCK);
    const ssize_t unread = ::read(input[0], left, sizeof left);
    ::close(input[0]);

    EXPECT_EQ(0, status);
    EXPECT_EQ("end\n", readFile(dir / "out"));
    EXPECT_EQ(std::string("frame\n"), std::string(left, unread > 0 ? static_cast<size_t>(unread) : 0));
}

// Started from a process that has a terminal, a program has none: nothing
// it asks there can reach anyone (unzip asks there for a password).
TEST(ProcessRunner, AProgramHasNoTerminalToAskOn)
{
    TempDir dir;
    const fs::path output = dir / "out";
    const pid_t starter = ::fork();
    if (starter == 0) {
        // A session of its own whose controlling terminal is a new pty.
        ::setsid();
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            ::_exit(2);
        const int terminal = ::open(::ptsname(master), O_RDWR);
        if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0)
            ::_exit(3);
        const int status = W4::Compression::runProgram(
            {"sh", "-c", "if true 3<>/dev/tty; then echo terminal; else echo none; fi"}, output, fs::path());
        ::_exit(status == 0 ? 0 : 4);
    }
    ASSERT_GT(starter, 0);
    int status = -1;
    ASSERT_EQ(starter, ::waitpid(starter, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("none\n", readFile(output));
}

// Past its time limit a program is killed, with what it started.
TEST(ProcessRunner, AProgramPastItsTimeLimitIsKilledWithWhatItStarted)
{
    TempDir dir;
    ProgramRun run;
    run.args = {"sh", "-c", "sleep 30 & echo $! > '" + (dir / "pid").string() + "'; wait"};
    run.timeLimit = std::chrono::milliseconds(500);
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = W4::Compression::runProgram(run);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ("killed at its time limit", W4::Compression::statusText(result));
    const pid_t sleeper = waitForPid(dir / "pid");
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(goneWithin(sleeper, std::chrono::seconds(5)));
}

// A program never outlives the process that started it, killed or not.
TEST(ProcessRunner, AProgramEndsWithTheProcessThatStartedIt)
{
    TempDir dir;
    const fs::path pidFile = dir / "pid";
    const pid_t starter = ::fork();
    if (starter == 0) {
        W4::Compression::runProgram({"sh", "-c", "echo $$ > '" + pidFile.string() + "'; exec sleep 60"}, fs::path(),
                                    fs::path());
        ::_exit(0);
    }
    ASSERT_GT(starter, 0);
    const pid_t program = waitForPid(pidFile);
    ::kill(starter, SIGKILL);
    ::waitpid(starter, nullptr, 0);
    ASSERT_GT(program, 0);
    EXPECT_TRUE(goneWithin(program, std::chrono::seconds(5)));
    if (!gone(program))
        ::kill(program, SIGKILL);
}

// Counted output stops the program once it passes its limit; a file size
// limit stops it at the first write past it.
TEST(ProcessRunner, OutputAndFileSizeLimitsStopTheProgram)
{
    TempDir dir;
    ProgramRun counted;
    counted.args = {"sh", "-c", "exec yes"};
    counted.countOutput = true;
    counted.outputLimit = 100000;
    const RunResult endless = W4::Compression::runProgram(counted);
    EXPECT_TRUE(endless.outputExceeded);
    EXPECT_GT(endless.outputBytes, 100000u);
    EXPECT_FALSE(endless.succeeded());

    counted.args = {"sh", "-c", "printf 12345"};
    const RunResult small = W4::Compression::runProgram(counted);
    EXPECT_TRUE(small.succeeded());
    EXPECT_EQ(5u, small.outputBytes);

    // A member that inflates far beyond its declared 10 bytes.
    const fs::path package = dir / "p.zip";
    W4Test::writeZip(package, {{"big.bin", std::string(20 << 20, '\0'), 0100644, 10, true}});
    uint64_t size = 0;
    ASSERT_TRUE(W4::Compression::contentSize(package, 10, size));
    EXPECT_GT(size, 10u);
    EXPECT_LT(size, 10u << 20);
    fs::create_directories(dir / "out");
    EXPECT_FALSE(W4::Compression::extract(package, dir / "out", 10));
    EXPECT_LE(fs::file_size(dir / "out" / "big.bin"), 10u);
}
