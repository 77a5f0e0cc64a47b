// What a download may take and leave behind, over the service's pipes: the
// room of its temporary directory, a version that two services install at
// once, and the leftovers of services killed while they worked.

#include "W4ServiceFixture.h"
#include "W4UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = boost::filesystem;

using W4Test::finished;
using W4Test::PackageServer;
using W4Test::tempFiles;
using W4Test::UpdateService;

using W4Test::FreeSpaceWatch;
using W4Test::freeBytes;

namespace {

const uint64_t MiB = 1ull << 20;

// A script that runs the service in a mount namespace of its own, with a
// tmpfs of the given size on its TMPDIR.
fs::path inSmallTmp(const fs::path& dir, const std::string& size) {
    const fs::path script = dir / "in-small-tmp.sh";
    W4Test::writeFile(script, "#!/bin/sh\n"
                              "exec unshare -m --propagation private sh -c "
                              "'mount -t tmpfs -o size=" + size + " w4-test-tmp \"$TMPDIR\" || exit 97; exec \"$0\"' '" +
                                  W4Test::serviceBinary() + "'\n");
    fs::permissions(script, fs::perms(0755));
    return script;
}



// Counts the times path went missing after it was first seen, checked as
// often as the machine allows while the object lives.
class PresenceWatch {
public:
    explicit PresenceWatch(const fs::path& path)
        : m_thread([this, path] {
              bool seen = false;
              while (!m_stop) {
                  struct stat status {};
                  const bool present = ::stat(path.c_str(), &status) == 0;
                  if (seen && !present)
                      ++m_missing;
                  seen = seen || present;
                  std::this_thread::yield();
              }
          }) {}
    ~PresenceWatch() { stop(); }
    int missing() {
        stop();
        return m_missing;
    }

private:
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_missing{0};
    std::thread m_thread;
};

// Pids of the processes whose command line holds text.
std::vector<pid_t> processesNaming(const std::string& text) {
    std::vector<pid_t> pids;
    for (fs::directory_iterator it("/proc"), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string command = W4Test::readFile(it->path() / "cmdline");
        if (command.find(text) != std::string::npos)
            pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

// The entries of dir that are not named as versions.
std::vector<std::string> notVersions(const fs::path& dir) {
    static const std::regex version(R"(\d+\.\d+\.\d+)");
    std::vector<std::string> names;
    for (const std::string& name : tempFiles(dir))
        if (!std::regex_match(name, version))
            names.push_back(name);
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += " " + name;
    return text;
}

struct UpdateLimitsTest : ::testing::Test {
    W4Test::TempDir work;
    const fs::path package = W4Test::makePackage(work.path(), "package.zip");
};

// With its temporary directory on a 64 MiB file system, a body announced
// larger than the room is refused before a byte is written, and one without
// an announced size stops while the file system still has room to spare;
// a package that fits still installs.
TEST_F(UpdateLimitsTest, ADownloadKeepsRoomInASmallTemporaryDirectory) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting the small file system needs root";
    PackageServer server(package);
    UpdateService service(work / "tmp", {}, inSmallTmp(work.path(), "64m").string());
    // The service's view of its temporary directory: the tmpfs.
    const fs::path tmp = "/proc/" + std::to_string(service.client.pid()) + "/root" + (work / "tmp").string();
    ASSERT_GT(freeBytes(tmp), 63 * MiB);
    ASSERT_LE(freeBytes(tmp), 64 * MiB);

    const std::string base = "http://127.0.0.1:" + server.port();
    const std::regex tooLarge(R"(\{"event":\{"data":\["the package is larger than the [0-9]+ bytes that the )"
                              R"(temporary directory has room for","3\.6\.[0-9]"\],"name":"downloadFinished",)"
                              R"("objectId":"softphone"\}\})");
    struct Case {
        std::string route;
        uint64_t leastFree;
    };
    const Case cases[] = {
        {"/huge", 63 * MiB},   // announced as 10 GiB: nothing written
        {"/endless", 8 * MiB}, // chunked: stopped with room to spare
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        const std::string version = "3.6." + std::to_string(++index);
        FreeSpaceWatch watch(tmp);
        EXPECT_EQ("null", service.download(base + c.route, version));
        const std::string event = service.waitEvent("downloadFinished", std::chrono::seconds(60));
        EXPECT_TRUE(std::regex_match(event, tooLarge)) << event;
        EXPECT_GE(watch.least(), c.leastFree);
        EXPECT_TRUE(tempFiles(tmp).empty());
    }
    EXPECT_EQ("null", service.download(base + "/ok", "3.6.9"));
    EXPECT_EQ(finished("", "3.6.9"), service.waitEvent("downloadFinished"));
    EXPECT_EQ(std::set<std::string>{"3.6.9"}, service.versions());
    EXPECT_TRUE(tempFiles(tmp).empty());
    EXPECT_EQ(0, service.stop());
}

// Two services sharing one bin directory fetch the same version at once,
// round after round: both succeed, and the version's program never goes
// missing once it is there.
TEST_F(UpdateLimitsTest, TwoServicesInstallingOneVersionBothKeepIt) {
    // Many files, so that the unpacking and any removal take a while.
    const fs::path tree = work / "many.tree";
    W4Test::makeVersionTree(tree, "many");
    W4Test::commandOutput("cd '" + tree.string() + "' && for i in $(seq 1500); do echo $i > f$i; done");
    const fs::path served = work / "served";
    fs::create_directories(served);
    const int rounds = 5;
    for (int round = 1; round <= rounds; ++round)
        W4Test::zipTree(tree, served / ("r" + std::to_string(round) + ".zip"));
    PackageServer server(served / "r1.zip");

    const fs::path shared = work / "shared-bin";
    fs::create_directories(shared);
    UpdateService first(work / "tmp-1", {{"__W4_PRODUCT_BIN_DIR", shared.string()}});
    UpdateService second(work / "tmp-2", {{"__W4_PRODUCT_BIN_DIR", shared.string()}});
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string version = "3.7." + std::to_string(round);
        // The server answers both requests together.
        const std::string url = "http://127.0.0.1:" + server.port() + "/gate/r" + std::to_string(round) + ".zip";
        PresenceWatch watch(shared / version / W4Test::ServiceProgram);
        EXPECT_EQ("null", first.download(url, version));
        EXPECT_EQ("null", second.download(url, version));
        EXPECT_EQ(finished("", version), first.waitEvent("downloadFinished", std::chrono::seconds(60)));
        EXPECT_EQ(finished("", version), second.waitEvent("downloadFinished", std::chrono::seconds(60)));
        EXPECT_EQ(0, watch.missing());
        EXPECT_EQ("1500\n", W4Test::readFile(shared / version / "f1500"));
        EXPECT_TRUE(notVersions(shared).empty());
    }
    std::set<std::string> expected;
    for (int round = 1; round <= rounds; ++round)
        expected.insert("3.7." + std::to_string(round));
    EXPECT_EQ(expected, first.versions());
    EXPECT_EQ(0, first.stop());
    EXPECT_EQ(0, second.stop());
}

// A service killed during a transfer, and another killed while it unpacks,
// leave a partial download and a partial unpacking; the next download of a
// service using the same directories removes both.
TEST_F(UpdateLimitsTest, TheNextDownloadRemovesWhatKilledServicesLeft) {
    // 100 MB of zeros: a small package that takes a while to unpack.
    const fs::path tree = work / "big.tree";
    W4Test::makeVersionTree(tree, "big");
    W4Test::commandOutput("truncate -s 100M '" + (tree / "big.bin").string() + "'");
    const fs::path served = work / "served";
    fs::create_directories(served);
    W4Test::zipTree(tree, served / "big.zip");
    fs::remove_all(tree);
    fs::copy_file(package, served / "small.zip");
    PackageServer server(served / "small.zip");
    const std::string base = "http://127.0.0.1:" + server.port();

    const fs::path shared = work / "shared-bin";
    const fs::path tmp = work / "tmp";
    const std::map<std::string, std::string> environment = {{"__W4_PRODUCT_BIN_DIR", shared.string()}};
    {
        UpdateService service(tmp, environment);
        EXPECT_EQ("null", service.download(base + "/slow", "3.8.1"));
        EXPECT_NE("<no event>", service.waitEvent("downloadProgress"));
        ASSERT_EQ(0, ::kill(service.client.pid(), SIGKILL));
        // Reaped: every thread has ended, and with them its locks.
        ASSERT_NE(-1, service.client.wait(std::chrono::seconds(60)));
    }
    EXPECT_FALSE(tempFiles(tmp).empty()) << "no partial download left";
    {
        UpdateService service(tmp, environment);
        EXPECT_EQ("null", service.download(base + "/pkg/big.zip", "3.8.2"));
        // Killed once the unpacking has begun.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool unpacking = false;
        while (!unpacking && std::chrono::steady_clock::now() < deadline) {
            for (const std::string& name : notVersions(shared)) {
                boost::system::error_code error;
                unpacking = unpacking || (fs::is_directory(shared / name, error) && !fs::is_empty(shared / name, error));
            }
            if (!unpacking)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(unpacking);
        ASSERT_EQ(0, ::kill(service.client.pid(), SIGKILL));
        ASSERT_NE(-1, service.client.wait(std::chrono::seconds(60)));
    }
    // Whatever the killed service started on its package ends with it: the
    // bound only leaves time for the signal to be delivered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!processesNaming(tmp.string()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(processesNaming(tmp.string()).empty());
    EXPECT_FALSE(notVersions(shared).empty()) << "no partial unpacking left";

    UpdateService service(tmp, environment);
    EXPECT_EQ("null", service.download(base + "/ok", "3.8.3"));
    EXPECT_EQ(finished("", "3.8.3"), service.waitEvent("downloadFinished"));
    EXPECT_EQ(std::set<std::string>{"3.8.3"}, service.versions());
    EXPECT_TRUE(tempFiles(tmp).empty()) << joined(tempFiles(tmp));
    EXPECT_EQ(0, service.stop());
}

} // namespace
