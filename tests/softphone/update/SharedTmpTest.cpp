// A download in a temporary directory that other users write to, over the
// service's pipes: its clean-up removes only the regular files this user's
// downloads made, never what another user put there nor anything behind a
// link, and it removes what killed downloads left; unzip and zipinfo run
// with an environment of their own, whatever the service's is.

#include "W4ServiceFixture.h"
#include "W4UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

using W4Test::finished;
using W4Test::PackageServer;
using W4Test::tempFiles;
using W4Test::UpdateService;

namespace {

// An owner that no account uses.
const uid_t OtherUser = 3900000 + static_cast<uid_t>(::getpid() % 10000);

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const std::string& name : tempFiles(dir))
        names.insert(name);
    return names;
}

struct SharedTmpTest : ::testing::Test {
    void SetUp() override {
        fs::create_directories(tmp);
        fs::permissions(tmp, fs::perms(01777));
    }
    W4Test::TempDir work;
    const fs::path tmp = work / "tmp";
};

// Another user's entries named as downloads are (a directory with files,
// a regular file, a link to a directory of victims, a link to a file), and
// a directory of this user holding a link to the victims: none goes, and
// no victim goes, however many downloads run their clean-up.
TEST_F(SharedTmpTest, PlantedEntriesAndWhatTheyLeadToSurviveDownloads) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "planting another user's files needs root";
    const fs::path victims = work / "victims";
    fs::create_directories(victims / "deeper");
    for (int i = 0; i < 20; ++i)
        W4Test::writeFile(victims / ("v" + std::to_string(i)), "keep");
    W4Test::writeFile(victims / "deeper" / "v", "keep");

    const fs::path dir = tmp / "w4-download-dir";
    fs::create_directories(dir / "sub");
    W4Test::writeFile(dir / "sub" / "f", "theirs");
    W4Test::writeFile(tmp / "w4-download-file", "theirs");
    fs::create_symlink(victims, tmp / "w4-download-link");
    fs::create_symlink(victims / "v0", tmp / "w4-download-filelink");
    for (const fs::path& path : {dir, dir / "sub", dir / "sub" / "f", tmp / "w4-download-file",
                                 tmp / "w4-download-link", tmp / "w4-download-filelink"})
        ASSERT_EQ(0, ::lchown(path.c_str(), OtherUser, OtherUser)) << path;
    const fs::path mine = tmp / "w4-download-mine";
    fs::create_directories(mine);
    fs::create_symlink(victims, mine / "sub");
    const std::set<std::string> planted = namesIn(tmp);

    UpdateService service(tmp);
    const std::string url = "http://127.0.0.1:" + W4Test::closedPort() + "/ok";
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        const std::string version = "3.9." + std::to_string(i);
        EXPECT_EQ("null", service.download(url, version));
        EXPECT_NE(std::string::npos, service.waitEvent("downloadFinished").find(version));
    }
    EXPECT_EQ(planted, namesIn(tmp));
    EXPECT_EQ(21u, namesIn(victims).size());
    EXPECT_TRUE(fs::exists(victims / "deeper" / "v"));
    EXPECT_TRUE(fs::exists(dir / "sub" / "f"));
    EXPECT_TRUE(fs::is_symlink(mine / "sub"));
    EXPECT_EQ(0, service.stop());
}

// Services killed while zipinfo lists their package leave its listing in
// the temporary directory; the next download removes them, and what the
// next one makes, and leaves nothing of its own.
TEST_F(SharedTmpTest, ListingsOfKilledDownloadsAreRemovedByTheNextOne) {
    const fs::path marker = work / "listing";
    // Lists as ever, then waits for the kill.
    const std::map<std::string, std::string> listingStalls = {
        {"PATH", W4Test::unzipWrapper(work / "tools", "[ \"$1\" = -Z ] && { \"$unzip\" \"$@\"; touch '" +
                                                          marker.string() + "'; exec sleep 60; }\n")}};
    const fs::path package = W4Test::makePackage(work.path(), "package.zip");
    PackageServer server(package);
    const std::string base = "http://127.0.0.1:" + server.port();

    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        fs::remove(marker);
        UpdateService service(tmp, listingStalls);
        EXPECT_EQ("null", service.download(base + "/ok", "3.9." + std::to_string(i)));
        for (int wait = 0; wait < 600 && !fs::exists(marker); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(marker));
        ASSERT_EQ(0, ::kill(service.client.pid(), SIGKILL));
        service.client.wait(std::chrono::seconds(10));
    }
    ASSERT_FALSE(tempFiles(tmp).empty()) << "nothing left by the killed services";

    UpdateService service(tmp);
    EXPECT_EQ("null", service.download(base + "/ok", "3.9.9"));
    EXPECT_EQ(finished("", "3.9.9"), service.waitEvent("downloadFinished"));
    EXPECT_EQ(std::set<std::string>{}, namesIn(tmp));
    EXPECT_EQ(0, service.stop());
}

// UNZIP and ZIPINFO change how unzip and zipinfo read their arguments and
// print; set in the service's environment they change nothing of an update.
TEST_F(SharedTmpTest, UnzipAndZipinfoOptionsInTheEnvironmentChangeNothing) {
    const fs::path package = W4Test::makePackage(work.path(), "package.zip");
    PackageServer server(package);
    const std::string url = "http://127.0.0.1:" + server.port() + "/ok";
    const std::map<std::string, std::string> cases[] = {
        {{"UNZIP", "-j"}},
        {{"ZIPINFO", "-2"}},
        {{"UNZIP", "-j -qq"}, {"ZIPINFO", "-1"}, {"UNZIPOPT", "-j"}, {"ZIPINFOOPT", "-2"}},
    };
    int index = 0;
    for (const auto& environment : cases) {
        SCOPED_TRACE(index);
        const std::string version = "3.9." + std::to_string(++index);
        UpdateService service(tmp, environment);
        EXPECT_EQ("null", service.download(url, version));
        EXPECT_EQ(finished("", version), service.waitEvent("downloadFinished"));
        EXPECT_TRUE(fs::is_regular_file(service.bin() / version / W4Test::TrayProgram));
        EXPECT_TRUE(fs::is_regular_file(service.bin() / version / "lib" / "data.txt"));
        EXPECT_EQ(0, service.stop());
    }
}

} // namespace
