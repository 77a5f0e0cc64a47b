// The sweep of abandoned scratch entries: against a directory inside one
// that is swapped for a link to other files while the sweep walks it, and
// against what makers killed at any instant left.

#include "W4ScratchPath.h"
#include "W4TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <vector>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

size_t countIn(const fs::path& dir)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

} // namespace

// Round after round an abandoned entry holds "sub", a directory of files,
// and "link", a link to the victims' directory, which another thread keeps
// exchanging: whatever the sweep meets, it follows no link and no victim
// goes.
TEST(ScratchSweep, ADirectorySwappedForALinkMeanwhileIsNotFollowed)
{
    W4Test::TempDir work;
    const fs::path victims = work / "victims";
    fs::create_directories(victims);
    for (int i = 0; i < 50; ++i)
        W4Test::writeFile(victims / ("v" + std::to_string(i)), "keep");
    const fs::path scratch = work / "scratch";
    fs::create_directories(scratch);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 400 && std::chrono::steady_clock::now() < deadline; ++round) {
        const fs::path entry = scratch / ("w4-x-" + std::to_string(round));
        fs::create_directories(entry / "sub");
        for (int i = 0; i < 50; ++i)
            W4Test::writeFile(entry / "sub" / ("f" + std::to_string(i)), "mine");
        fs::create_symlink(victims, entry / "link");
        const std::string sub = (entry / "sub").string();
        const std::string link = (entry / "link").string();
        std::atomic<bool> stop(false);
        std::thread swapper([&] {
            while (!stop)
                ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        });
        W4::AutoUpdate::removeAbandoned(scratch, "w4-x-");
        stop = true;
        swapper.join();
        ASSERT_EQ(50u, countIn(victims)) << "round " << round;
        // Whatever the sweep could not take, with nothing moving now.
        W4Test::commandOutput("rm -rf '" + entry.string() + "'");
    }
    EXPECT_EQ(50u, countIn(victims));
}

namespace {

// Pins the calling process to the first CPU it may use.
void pinToOneCpu()
{
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
        return;
    }
}

std::string namesIn(const fs::path& dir)
{
    std::string names;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        names += " " + it->path().filename().string();
    return names;
}

} // namespace

// Makers that make and remove entries without end, each killed at a random
// instant, on the CPU this process runs on so that the kill lands between
// the steps of making one: the sweep after them leaves nothing, whatever
// step each was at.
TEST(ScratchSweep, WhatMakersKilledAtAnyInstantLeftIsRemoved)
{
    W4Test::TempDir work;
    const fs::path dir = work / "scratch";
    fs::create_directories(dir);
    const pid_t parent = ::getpid();
    // The CPUs this process had, given back also when the test fails.
    struct Affinity {
        cpu_set_t cpus;
        bool saved = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0;
        ~Affinity() {
            if (saved)
                ::sched_setaffinity(0, sizeof cpus, &cpus);
        }
    } before;
    pinToOneCpu();
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay(0, 2000);
    for (int round = 0; round < 100; ++round) {
        int started[2];
        ASSERT_EQ(0, ::pipe(started));
        const pid_t maker = ::fork();
        if (maker == 0) {
            const auto kind =
                round % 2 == 0 ? W4::AutoUpdate::ScratchPath::File : W4::AutoUpdate::ScratchPath::Directory;
            for (bool first = true; ::getppid() == parent; first = false) {
                const W4::AutoUpdate::ScratchPath made = W4::AutoUpdate::ScratchPath::create(dir, "w4-k-", kind);
                made.remove();
                if (first && ::write(started[1], "x", 1) != 1)
                    ::_exit(1);
            }
            ::_exit(0);
        }
        ASSERT_GT(maker, 0);
        char byte = 0;
        EXPECT_EQ(1, ::read(started[0], &byte, 1));
        ::close(started[0]);
        ::close(started[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(maker, SIGKILL);
        ASSERT_EQ(maker, ::waitpid(maker, nullptr, 0));
    }
    W4::AutoUpdate::removeAbandoned(dir, "w4-k-");
    EXPECT_TRUE(fs::is_empty(dir)) << namesIn(dir);
}

// An entry left half made (still under the mark) goes at once when the
// process its name gives has ended; it stays while that one lives, and when
// its name gives none, until ten minutes have passed. A link or another
// user's entry stays whatever its name.
TEST(ScratchSweep, AHalfMadeEntryGoesOnceItsMakerHasEnded)
{
    W4Test::TempDir work;
    const fs::path dir = work / "scratch";
    fs::create_directories(dir);
    // A pid no process has: one of a child that has been reaped.
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(ended, ::waitpid(ended, nullptr, 0));
    const std::string gone = std::to_string(ended);
    const std::string alive = std::to_string(::getpid());
    struct Case {
        std::string name;
        std::string entry;
        bool directory;
        bool removed;
    };
    const std::vector<Case> cases{
        {"a file whose maker ended", ".w4-k-" + gone + "-1-1", false, true},
        {"a directory whose maker ended", ".w4-k-" + gone + "-1-2", true, true},
        {"a file whose maker lives", ".w4-k-" + alive + "-1-3", false, false},
        {"a name without a pid", ".w4-k-x" + gone + "-1-4", false, false},
        {"a name whose pid ends it", ".w4-k-" + gone, false, false},
    };
    for (const Case& item : cases) {
        if (item.directory) {
            fs::create_directories(dir / item.entry / "part");
        } else {
            W4Test::writeFile(dir / item.entry, "x");
        }
    }
    fs::create_symlink(work / "elsewhere", dir / (".w4-k-" + gone + "-1-5"));
    W4Test::writeFile(work / "elsewhere", "kept");
    const bool otherUser = ::geteuid() == 0;
    if (otherUser) {
        W4Test::writeFile(dir / (".w4-k-" + gone + "-1-6"), "x");
        ASSERT_EQ(0, ::chown((dir / (".w4-k-" + gone + "-1-6")).c_str(), 54321, 54321));
    }
    W4::AutoUpdate::removeAbandoned(dir, "w4-k-");
    for (const Case& item : cases)
        EXPECT_EQ(item.removed, !fs::exists(fs::symlink_status(dir / item.entry))) << item.name;
    EXPECT_TRUE(fs::is_symlink(dir / (".w4-k-" + gone + "-1-5")));
    EXPECT_EQ("kept", W4Test::readFile(work / "elsewhere"));
    if (otherUser) {
        EXPECT_TRUE(fs::exists(dir / (".w4-k-" + gone + "-1-6")));
    }
}

// Whatever the umask, even one that takes every bit of the owner's (0777:
// what mkdir gives cannot be opened to be locked), a scratch file is the
// owner's to read and write and a scratch directory to list, search and
// write. Run as a user whom file modes stop.
TEST(ScratchSweep, ScratchEntriesAreTheOwnersToUseWhateverTheUmask)
{
    for (const mode_t umask : {0077, 0277, 0477, 0777}) {
        SCOPED_TRACE("umask 0" + std::to_string(umask >> 6) + std::to_string((umask >> 3) & 7) +
                     std::to_string(umask & 7));
        W4Test::TempDir dir;
        auto mode = [](const fs::path& path) {
            struct stat status {};
            return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 07777u;
        };
        const int status = W4Test::runAsAnotherUser({dir.path()}, umask, [&] {
            using W4::AutoUpdate::ScratchPath;
            const ScratchPath file = ScratchPath::create(dir.path(), "w4-u-", ScratchPath::File);
            const ScratchPath folder = ScratchPath::create(dir.path(), "w4-u-", ScratchPath::Directory);
            if (file.empty() || folder.empty())
                return false;
            W4Test::writeFile(folder.path() / "inside", "x");
            return mode(file.path()) == 0600 && mode(folder.path()) == 0700 && fs::exists(folder.path() / "inside") &&
                   file.remove() && folder.remove();
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}
