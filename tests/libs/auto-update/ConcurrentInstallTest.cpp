// Two processes of one user installing the same version into one bin
// directory at the same moment, as the console's service and the supervised
// one do: each install first sweeps the leftovers of ended installs, which
// must never take the other's fresh unpacking.

#include "W4AutoUpdate.h"
#include "W4Platform.h"
#include "W4TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

// A package holding the two programs an install requires.
fs::path makePackage(const fs::path& work)
{
    const fs::path source = work / "src";
    fs::create_directories((source / W4::AutoUpdate::TrayProgram).parent_path());
    for (const char* program : {W4::AutoUpdate::ServiceProgram, W4::AutoUpdate::TrayProgram}) {
        W4Test::writeFile(source / program, "#!/bin/sh\n");
        fs::permissions(source / program, fs::perms(0755));
    }
    W4Test::writeFile(source / "data.txt", "data");
    const fs::path package = work / "package.zip";
    W4Test::commandOutput("cd " + W4::Platform::shellQuote(source.string()) + " && zip -q -r " +
                          W4::Platform::shellQuote(package.string()) + " .");
    return package;
}

// A process that installs version "1.0.<n>" each time it reads a byte n from
// its pipe, and answers '1' for an install that succeeded, '0' otherwise.
struct Installer {
    pid_t pid = -1;
    int go = -1;
    int done = -1;

    void start(const fs::path& package, const fs::path& bin, int cpu)
    {
        int toChild[2];
        int fromChild[2];
        ASSERT_EQ(0, ::pipe(toChild));
        ASSERT_EQ(0, ::pipe(fromChild));
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            ::sched_setaffinity(0, sizeof one, &one);
            unsigned char round = 0;
            while (::read(toChild[0], &round, 1) == 1) {
                std::string error;
                const bool ok = W4::AutoUpdate::install(package, bin, "1.0." + std::to_string(round), error);
                const char answer = ok ? '1' : '0';
                if (::write(fromChild[1], &answer, 1) != 1)
                    break;
            }
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        go = toChild[1];
        done = fromChild[0];
    }

    void stop()
    {
        if (go >= 0)
            ::close(go);
        if (done >= 0)
            ::close(done);
        if (pid > 0) {
            int status = 0;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        go = done = pid = -1;
    }
};

// The first processor this process may run on.
int firstCpu()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed))
                return cpu;
    return 0;
}

} // namespace

// 200 rounds, both processes on one processor so that each is put aside at
// any point of its install while the other runs: every install succeeds,
// both versions are whole, and nothing but versions is left.
TEST(ConcurrentInstall, TwoProcessesInstallingOneVersionBothSucceed)
{
    W4Test::TempDir work;
    const fs::path package = makePackage(work.path());
    const fs::path bin = work / "bin";
    fs::create_directories(bin);
    const int cpu = firstCpu();
    Installer installers[2];
    for (Installer& installer : installers)
        installer.start(package, bin, cpu);

    const int rounds = 200;
    int failed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
        const unsigned char n = static_cast<unsigned char>(round);
        for (Installer& installer : installers)
            ASSERT_EQ(1, ::write(installer.go, &n, 1));
        for (Installer& installer : installers) {
            char answer = 0;
            ASSERT_EQ(1, ::read(installer.done, &answer, 1)) << "round " << round;
            if (answer != '1')
                ++failed;
        }
        const std::string version = "1.0." + std::to_string(round);
        EXPECT_EQ("data", W4Test::readFile(bin / version / "data.txt")) << "round " << round;
        // Removed to keep the directory small: the next round's sweep reads it.
        fs::remove_all(bin / version);
    }
    for (Installer& installer : installers)
        installer.stop();
    EXPECT_EQ(0, failed) << "installs that failed in " << rounds << " rounds";
    EXPECT_TRUE(fs::is_empty(bin)) << "leftovers in " << bin;
}
