// Services of one user that share a working directory: a start removes the
// session directory of a service that has ended (killed, its certificate
// file left behind), never that of one still running, whatever number its
// directory is named by, and never through a link or a directory it cannot
// prove ended.
#include "W4ServiceFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <utility>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using W4Test::TempDir;

namespace {

// The id of a process that has ended: no process here has it.
std::string endedPid() {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return std::to_string(pid);
}

// A service in the shared working directory, named by the identifier (by
// its process id when empty).
struct SharedService {
    SharedService(const TempDir& dir, const std::string& name, const std::string& identifier) {
        fs::create_directories(dir / name);
        std::map<std::string, std::string> environment = W4Test::serviceEnvironment(dir);
        environment["HOME"] = (dir / name).string();
        environment["W4_SOFTPHONE_LOG_DIR"] = (dir / name / "logs").string();
        if (identifier.empty())
            environment.erase("__W4_SOFTPHONE_IDENTIFIER");
        else
            environment["__W4_SOFTPHONE_IDENTIFIER"] = identifier;
        started = client.start(W4Test::serviceBinary(), environment, (dir / "work").string());
        auto ready = client.receive(std::chrono::seconds(20));
        started = started && ready && ready->find("ready") != std::string::npos;
    }

    // Answers a request: whatever the start cleaned has been cleaned.
    bool answers() {
        client.send(W4Test::request(std::to_string(++id), "softphone", "version", "get"));
        // Events and earlier answers may come first.
        while (auto frame = client.receive(std::chrono::seconds(20)))
            if (frame->find("\"id\":\"" + std::to_string(id) + "\"") != std::string::npos)
                return true;
        return false;
    }

    // Has the service write its certificate file (a download that fails at
    // once does), and waits for it in the working directory work.
    fs::path certificateFile(const fs::path& work) {
        client.send(W4Test::request(std::to_string(++id), "softphone", "download", "post",
                                    R"({"url":"https://127.0.0.1:1/p.zip","version":"1.4099.0"})"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            for (fs::directory_iterator entry(work), end; entry != end; ++entry) {
                const fs::path file = entry->path() / "calist.cert";
                if (fs::is_directory(entry->symlink_status()) && fs::exists(file) && !known.count(file))
                    return *known.insert(file).first;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return fs::path();
    }

    int stop() {
        client.closeInput();
        return client.wait(std::chrono::seconds(30));
    }

    W4::Tools::ServiceClient client;
    bool started = false;
    int id = 0;
    // Certificate files already there (another service's).
    std::set<fs::path> known;
};

class LiveSession : public ::testing::TestWithParam<int> {};

} // namespace

// A second service starts, writes its own certificate file and ends while
// the first runs: the first's certificate file stays, whether the first is
// named by a number no process here has (a chosen identifier, or a process
// id of another namespace) or both are named alike.
TEST_P(LiveSession, ASecondServiceRemovesNothingOfARunningOne) {
    TempDir dir;
    fs::create_directories(dir / "work");
    const std::string ended = endedPid();
    // The identifiers of the first and the second service ("": none).
    const std::vector<std::pair<std::string, std::string>> table = {{ended, ""}, {ended, ended}, {"session", "session"}};
    const std::pair<std::string, std::string> names = table.at(static_cast<size_t>(GetParam()));

    SharedService first(dir, "first", names.first);
    ASSERT_TRUE(first.started);
    const fs::path file = first.certificateFile(dir / "work");
    ASSERT_FALSE(file.empty());
    {
        SharedService second(dir, "second", names.second);
        ASSERT_TRUE(second.started);
        ASSERT_TRUE(second.answers());
        EXPECT_TRUE(fs::exists(file));
        second.known.insert(file);
        const fs::path own = second.certificateFile(dir / "work");
        EXPECT_FALSE(own.empty());
        EXPECT_NE(file, own);
        EXPECT_EQ(0, second.stop());
        EXPECT_FALSE(fs::exists(own));
    }
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(first.answers());
    // A third start still finds it alive.
    SharedService third(dir, "third", "");
    ASSERT_TRUE(third.started);
    ASSERT_TRUE(third.answers());
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(0, third.stop());
    EXPECT_EQ(0, first.stop());
    EXPECT_FALSE(fs::exists(file));
}

INSTANTIATE_TEST_SUITE_P(Names, LiveSession, ::testing::Values(0, 1, 2));

// A killed service's session directory is removed by the next start; what
// cannot be proved ended is kept: a directory without the lock its owner
// holds (it may be a live service's of an earlier version, or the user's),
// one that holds more, and a link with all of that behind it.
TEST(EndedSession, TheNextStartRemovesOnlyWhatProvablyEnded) {
    TempDir dir;
    const fs::path work = dir / "work";
    fs::create_directories(work);
    const std::string ended = endedPid();

    SharedService killed(dir, "killed", ended);
    ASSERT_TRUE(killed.started);
    const fs::path left = killed.certificateFile(work);
    ASSERT_FALSE(left.empty());
    ::kill(killed.client.pid(), SIGKILL);
    EXPECT_EQ(128 + SIGKILL, killed.client.wait(std::chrono::seconds(30)));
    ASSERT_TRUE(fs::exists(left));
    const fs::path killedDirectory = left.parent_path();

    // Left as the killed one's, with something more in it.
    const fs::path more = work / endedPid();
    fs::create_directories(more);
    fs::copy_file(killedDirectory / "session.lock", more / "session.lock");
    W4Test::writeFile(more / "calist.cert", "c");
    W4Test::writeFile(more / "notes.txt", "mine");
    // Without a lock.
    const fs::path unlocked = work / endedPid();
    fs::create_directories(unlocked);
    W4Test::writeFile(unlocked / "calist.cert", "c");
    // A link to a directory that looks ended.
    const fs::path target = dir / "target";
    fs::create_directories(target);
    W4Test::writeFile(target / "calist.cert", "c");
    W4Test::writeFile(target / "session.lock", "");
    const fs::path link = work / endedPid();
    fs::create_directory_symlink(target, link);

    SharedService next(dir, "next", "");
    ASSERT_TRUE(next.started);
    ASSERT_TRUE(next.answers());
    EXPECT_FALSE(fs::exists(killedDirectory));
    EXPECT_TRUE(fs::exists(more / "calist.cert"));
    EXPECT_TRUE(fs::exists(more / "notes.txt"));
    EXPECT_TRUE(fs::exists(unlocked / "calist.cert"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target / "calist.cert"));
    EXPECT_TRUE(fs::exists(target / "session.lock"));
    EXPECT_EQ(0, next.stop());
}

// A service whose name is taken by a live one makes a directory of its own
// beside it, named after it, private to the user whatever the umask.
TEST(SessionBeside, TheDirectoryBesideALiveOneIsPrivateUnderAnyUmask) {
    TempDir dir;
    const fs::path work = dir / "work";
    fs::create_directories(work);
    SharedService first(dir, "first", "session");
    ASSERT_TRUE(first.started);
    const fs::path file = first.certificateFile(work);
    ASSERT_FALSE(file.empty());
    for (const mode_t mask : {0277, 0077, 0}) {
        const mode_t before = ::umask(mask);
        SharedService second(dir, "second", "session");
        ::umask(before);
        ASSERT_TRUE(second.started);
        second.known.insert(file);
        const fs::path own = second.certificateFile(work);
        ASSERT_FALSE(own.empty()) << std::oct << mask;
        EXPECT_EQ(0, own.parent_path().filename().string().rfind("session-", 0)) << own;
        struct stat seen {};
        ASSERT_EQ(0, ::lstat(own.parent_path().c_str(), &seen));
        EXPECT_EQ(0700u, seen.st_mode & 07777) << std::oct << mask << " " << (seen.st_mode & 07777);
        EXPECT_EQ(0, second.stop());
        EXPECT_FALSE(fs::exists(own.parent_path()));
    }
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(0, first.stop());
}

// A service named by an identifier whose directory a killed run of the same
// identifier left takes that directory over, and removes it at a clean end
// as it does one it made.
TEST(EndedSession, ADirectoryTakenOverGoesAtACleanEnd) {
    TempDir dir;
    const fs::path work = dir / "work";
    fs::create_directories(work);
    SharedService killed(dir, "killed", "session");
    ASSERT_TRUE(killed.started);
    const fs::path left = killed.certificateFile(work);
    ASSERT_EQ(work / "session" / "calist.cert", left);
    ::kill(killed.client.pid(), SIGKILL);
    EXPECT_EQ(128 + SIGKILL, killed.client.wait(std::chrono::seconds(30)));
    ASSERT_TRUE(fs::exists(work / "session" / "session.lock"));

    SharedService next(dir, "next", "session");
    ASSERT_TRUE(next.started);
    ASSERT_TRUE(next.answers());
    // Its certificate file goes into the directory it took over, whose lock
    // file it holds open from then on (seen among its descriptors: a test
    // of the lock could take it for a moment and send the service beside).
    next.client.send(W4Test::request("download", "softphone", "download", "post",
                                     R"({"url":"https://127.0.0.1:1/p.zip","version":"1.4099.0"})"));
    const fs::path lock = work / "session" / "session.lock";
    const fs::path descriptors = "/proc/" + std::to_string(next.client.pid()) + "/fd";
    bool held = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !held && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        boost::system::error_code error;
        for (fs::directory_iterator fd(descriptors, error), end; !error && fd != end; fd.increment(error))
            held = held || fs::read_symlink(fd->path(), error) == lock;
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(std::vector<fs::path>{work / "session"}, [&] {
        std::vector<fs::path> found;
        for (fs::directory_iterator entry(work), end; entry != end; ++entry)
            found.push_back(entry->path());
        return found;
    }());
    EXPECT_EQ(0, next.stop());
    EXPECT_FALSE(fs::exists(work / "session"));
}

// Under a umask that takes the owner's own bits, the files the service makes
// for itself in its session directory are the owner's to read and write: the
// certificate file, which TLS and downloads read back, and the lock file,
// which a later start opens to prove this one ended.
TEST(SessionFiles, AreTheOwnersToReadUnderAnyUmask) {
    for (const mode_t mask : {0477, 0277, 0}) {
        TempDir dir;
        const fs::path work = dir / "work";
        fs::create_directories(work);
        const mode_t before = ::umask(mask);
        SharedService service(dir, "service", "session");
        ::umask(before);
        ASSERT_TRUE(service.started);
        const fs::path file = service.certificateFile(work);
        ASSERT_FALSE(file.empty()) << std::oct << mask;
        // Each is made with the umask's mode and given its own at once after.
        for (const fs::path& made : {file, file.parent_path() / "session.lock"}) {
            struct stat seen {};
            for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                 ::lstat(made.c_str(), &seen) == 0 && (seen.st_mode & 07777) != 0600 &&
                 std::chrono::steady_clock::now() < deadline;
                 std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            }
            ASSERT_EQ(0, ::lstat(made.c_str(), &seen)) << made;
            EXPECT_EQ(0600u, seen.st_mode & 07777) << std::oct << mask << " " << made << " " << (seen.st_mode & 07777);
        }
        EXPECT_EQ(0, service.stop());
        EXPECT_FALSE(fs::exists(file.parent_path()));
    }
}
