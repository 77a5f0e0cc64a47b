/*
 * Tests how W4::Util derives the session directory, the CA list file inside it, the logs
 * directory, the log file name and the debug marker from the working directory and environment
 * variables. Before each test the fixture moves the process into a fresh temporary directory and
 * points SSL_CERT_FILE at an empty file there. After each test it moves the process back. The
 * tests rely on each running in a process of its own, so the cached paths are computed anew from
 * each test's environment.
 */
#include "W4TestSupport.h"
#include "W4Util.h"

#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

namespace fs = boost::filesystem;

// Each test runs in its own process: the cached paths start fresh.
class ServicePaths : public ::testing::Test {
protected:
    void SetUp() override {
        previous = fs::current_path();
        // Session directories are created relative to the working directory, which is why the
        // expectations compare against paths under work.
        fs::current_path(work.path());
        W4Test::writeFile(work / "store.pem", "");
        ::setenv("SSL_CERT_FILE", (work / "store.pem").c_str(), 1);
    }
    // TearDown runs before the members are destroyed, so the process leaves the temporary
    // directory before work removes it.
    void TearDown() override { fs::current_path(previous); }
    W4Test::TempDir work;
    fs::path previous;
};

TEST_F(ServicePaths, SessionDirectoryIsNamedAfterTheProcess) {
    ::unsetenv("__W4_SOFTPHONE_IDENTIFIER");
    EXPECT_EQ(work / std::to_string(::getpid()), W4::Util::sessionDirectory());
    EXPECT_TRUE(fs::is_directory(W4::Util::sessionDirectory()));
}

TEST_F(ServicePaths, SessionDirectoryIsNamedByTheIdentifier) {
    ::setenv("__W4_SOFTPHONE_IDENTIFIER", "abc", 1);
    EXPECT_EQ(work / "abc", W4::Util::sessionDirectory());
    EXPECT_EQ(work / "abc" / "calist.cert", W4::Util::CAListFile());
    EXPECT_TRUE(fs::exists(work / "abc" / "calist.cert"));
}

TEST_F(ServicePaths, AFileInTheWayMakesTheWorkingDirectoryTheSession) {
    ::setenv("__W4_SOFTPHONE_IDENTIFIER", "taken", 1);
    W4Test::writeFile(work / "taken", "x");
    // A regular file already using the identifier's name makes the session fall back to the
    // working directory itself, and the CA list follows it there.
    EXPECT_EQ(fs::absolute("."), W4::Util::sessionDirectory());
    EXPECT_EQ(fs::absolute(".") / "calist.cert", W4::Util::CAListFile());
}

TEST_F(ServicePaths, ConcurrentFirstCallsShareOneCompleteFile) {
    ::setenv("__W4_SOFTPHONE_IDENTIFIER", "s", 1);
    std::string other;
    // Both threads make the first call at once; they must get the same path, and the file must
    // exist once both have returned.
    std::thread second([&] { other = W4::Util::CAListFile().string(); });
    const std::string first = W4::Util::CAListFile().string();
    second.join();
    EXPECT_EQ(first, other);
    EXPECT_TRUE(fs::exists(first));
}

TEST_F(ServicePaths, VersionedLogsAndDebugMarker) {
    ::setenv("W4_SOFTPHONE_LOG_DIR", "/var/log/talvo", 1);
    ::setenv("__W4_PRODUCT_BIN_DIR", "/opt/talvo/bin", 1);
    EXPECT_EQ(fs::path("/var/log/talvo/1.4090.0"), W4::Util::logsDirectory());
    EXPECT_EQ(fs::path("/opt/talvo/bin/softphone.debug"), W4::Util::debugSwitchFile());
    // find returning 0 means the file name starts with the prefix.
    EXPECT_EQ(0u, W4::Util::logFilename().filename().string().find("talvophone-"));
}
