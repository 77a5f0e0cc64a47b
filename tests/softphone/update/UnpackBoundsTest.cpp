// Bounds of an unpacking, over the service's pipes: onto a small file system
// (a tmpfs in a mount namespace of the test's own), whatever a package
// declares, the unpacking takes no more room than the free-space check
// allowed, and a disk that fills ends the download with a failure while the
// service keeps answering its client in step; an unpacking never outlives
// the service.

#include "W4ServiceFixture.h"
#include "W4TestZip.h"
#include "W4UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

namespace fs = boost::filesystem;

using W4Test::PackageServer;
using W4Test::ZipMember;

using W4Test::FreeSpaceWatch;
using W4Test::freeBytes;

namespace {

const std::string Ready = R"({"event":{"data":["1.4090.0"],"name":"ready","objectId":"softphone"}})";
const std::string Refused = "unable to unpack downloaded package";



// The members of a package that installs.
std::vector<ZipMember> usableMembers() {
    return {{W4Test::ServiceProgram, "#!/bin/sh\necho new\n", 0100755},
            {W4Test::TrayProgram, "#!/bin/sh\ncat\n", 0100755},
            {"lib/data.txt", std::string(3000, 'd')}};
}

std::vector<ZipMember> with(std::vector<ZipMember> members, const std::vector<ZipMember>& more) {
    members.insert(members.end(), more.begin(), more.end());
    return members;
}

// An archive comment laid out as "unzip -l" lays out its table, listing one
// small member: text that the package chooses, shown before the real table.
const std::string ForgedListing = "---------  ---------- -----   ----\n"
                                  "        1  2024-01-01 00:00   lib/x\n"
                                  "---------                     -------\n";

// True when the process is gone: no longer there, or only a zombie that
// nobody reaped.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0)
        return true;
    const std::string stat = W4Test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end == std::string::npos || (end + 2 < stat.size() && stat[end + 2] == 'Z');
}

struct UnpackBoundsTest : ::testing::Test {
    // The bin directory on a tmpfs of its own, seen by this test and the
    // service it starts, and by nothing else.
    void mountBin(const std::string& size) {
        fs::create_directories(bin);
        ASSERT_EQ(0, ::unshare(CLONE_NEWNS)) << std::strerror(errno);
        ASSERT_EQ(0, ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << std::strerror(errno);
        ASSERT_EQ(0, ::mount("tmpfs", bin.c_str(), "tmpfs", 0, ("size=" + size).c_str())) << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        service.reset();
        if (mounted)
            ::umount2(bin.c_str(), MNT_DETACH);
    }

    void startService(std::map<std::string, std::string> environment = {}) {
        fs::create_directories(work / "tmp");
        environment["TMPDIR"] = (work / "tmp").string();
        environment["__W4_PRODUCT_BIN_DIR"] = bin.string();
        service.reset(new W4Test::ServiceProcess(W4Test::serviceBinary(), environment));
        const auto ready = service->client.receive(std::chrono::seconds(20));
        ASSERT_EQ(Ready, ready ? *ready : "<nothing>");
    }

    // Asks for the version, and expects the answer to this very request.
    void expectInStep() {
        const std::string id = "v" + std::to_string(++nextId);
        EXPECT_EQ(R"({"hostId":"h","id":")" + id + R"(","response":"1.4090.0"})",
                  service->call(id, "softphone", "version", "get"));
    }

    // Starts the download, then keeps asking for the version until
    // "downloadFinished" comes, within bound; answers the event's error text.
    std::string downloadWhileAsking(const std::string& url, const std::string& version,
                                    std::chrono::seconds bound = std::chrono::seconds(30)) {
        const std::string id = "d" + std::to_string(++nextId);
        EXPECT_EQ(R"({"hostId":"h","id":")" + id + R"(","response":null})",
                  service->call(id, "softphone", "download", "post",
                                R"({"url":")" + url + R"(","version":")" + version + R"("})"));
        const std::regex finish(R"re(\{"event":\{"data":\["(.*)",")re" + version +
                                R"re("\],"name":"downloadFinished","objectId":"softphone"\}\})re");
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto it = service->events.begin(); it != service->events.end(); ++it) {
                std::smatch match;
                if (std::regex_match(*it, match, finish)) {
                    const std::string error = match[1].str();
                    service->events.erase(it);
                    return error;
                }
            }
            expectInStep();
            if (HasFailure())
                return "<out of step>";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "<no downloadFinished within the bound>";
    }

    std::vector<std::string> entries(const fs::path& dir) const {
        std::vector<std::string> names;
        for (fs::directory_iterator it(dir), end; it != end; ++it)
            names.push_back(it->path().filename().string());
        return names;
    }

    // Processes whose parent is the service.
    std::vector<std::string> childrenOfService() const {
        const std::string parent = std::to_string(service->client.pid());
        std::vector<std::string> children;
        for (fs::directory_iterator it("/proc"), last; it != last; ++it) {
            const std::string stat = W4Test::readFile(it->path() / "stat");
            const size_t end = stat.rfind(')');
            if (end == std::string::npos)
                continue;
            std::istringstream fields(stat.substr(end + 2));
            std::string state, ppid;
            if (fields >> state >> ppid && ppid == parent)
                children.push_back(stat.substr(0, end + 1));
        }
        return children;
    }

    W4Test::TempDir work;
    const fs::path bin = work / "bin";
    bool mounted = false;
    std::unique_ptr<W4Test::ServiceProcess> service;
    int nextId = 0;
};

// A disk that another program fills while the package unpacks (here unzip's
// wrapper, just before unzip): unzip's question whether to go on finds no
// one to ask, the download fails, the room comes back, and the service
// answered every request meanwhile.
TEST_F(UnpackBoundsTest, ADiskThatFillsDuringTheUnpackFailsTheDownloadAndTheServiceStaysInStep) {
    mountBin("24m");
    if (HasFatalFailure())
        return;
    // Fills the file system of the unpacking in files as large as the
    // package's largest member, the most that unzip may write.
    const std::string path = W4Test::unzipWrapper(
        work / "tools", "for arg; do\n"
                        "  if [ \"$previous\" = -d ]; then i=0\n"
                        "    while dd if=/dev/zero of=\"$arg/fill$i\" bs=1M count=1 2>/dev/null; do\n"
                        "      i=$((i+1)); done; fi\n"
                        "  previous=$arg\n"
                        "done\n");
    std::vector<ZipMember> members = with(usableMembers(), {{"lib/large.bin", std::string(1 << 20, 'l')}});
    for (int i = 1; i <= 300; ++i)
        members.push_back({"lib/f" + std::to_string(i), "x"});
    fs::create_directories(work / "served");
    W4Test::writeZip(work / "served" / "many.zip", members);
    PackageServer server(work / "served" / "many.zip");
    startService({{"PATH", path}});
    const uint64_t freeBefore = freeBytes(bin);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Refused, downloadWhileAsking("http://127.0.0.1:" + server.port() + "/ok", "3.0.0"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    expectInStep();
    EXPECT_TRUE(entries(bin).empty());
    EXPECT_EQ(freeBefore, freeBytes(bin));
    EXPECT_TRUE(entries(work / "tmp").empty());
    EXPECT_EQ(std::vector<std::string>{}, childrenOfService());
    EXPECT_EQ(0, service->stop());
}

// Packages that declare little data but whose files and directories take
// more blocks or inodes than the bin directory has beyond its spare are
// refused before anything is unpacked: the file system never gets fuller.
// Directories count whether the package lists them or only the files in
// them.
TEST_F(UnpackBoundsTest, PackagesWhoseFilesWouldNotFitAreRefusedBeforeUnpacking) {
    struct Case {
        std::string what;
        std::string mount;
        std::vector<ZipMember> members;
        std::string error; // a pattern
    };
    std::vector<ZipMember> small = usableMembers();
    std::vector<ZipMember> empty = usableMembers();
    for (int i = 1; i <= 3000; ++i) {
        small.push_back({"lib/f" + std::to_string(i), "x"});
        empty.push_back({"lib/d" + std::to_string(i) + "/", "", 040755});
        empty.push_back({"lib/d" + std::to_string(i) + "/e", ""});
    }
    // count chains of 50 directories that the package does not list, each
    // with an empty file at its end.
    const auto chains = [](int count) {
        std::vector<ZipMember> members = usableMembers();
        for (int i = 0; i < count; ++i) {
            std::string path = "c" + std::to_string(i) + "/";
            for (int level = 1; level < 50; ++level)
                path += "d/";
            members.push_back({path + "e", ""});
        }
        return members;
    };
    const Case cases[] = {
        {"one-byte files that take a page each", "24m", small,
         Refused + ": the package unpacks to [0-9]+ bytes, more than the [0-9]+ bytes free in the bin directory"},
        {"empty files and directories beyond the free inodes", "64m,nr_inodes=5000", empty,
         Refused + ": the package holds 6007 files and directories, more than the bin directory has room for"},
        {"unlisted directories beyond the free space", "24m", chains(150),
         Refused + ": the package unpacks to [0-9]+ bytes, more than the [0-9]+ bytes free in the bin directory"},
        {"unlisted directories beyond the free inodes", "64m,nr_inodes=3000", chains(100),
         Refused + ": the package holds 5107 files and directories, more than the bin directory has room for"},
    };
    fs::create_directories(work / "served");
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = "p" + std::to_string(++index) + ".zip";
        W4Test::writeZip(work / "served" / file, c.members);
        mountBin(c.mount);
        if (HasFatalFailure())
            return;
        PackageServer server(work / "served" / file);
        startService();
        struct statvfs before {};
        ASSERT_EQ(0, ::statvfs(bin.c_str(), &before));
        FreeSpaceWatch watch(bin);
        const std::string answer = downloadWhileAsking("http://127.0.0.1:" + server.port() + "/ok", "3.2.0");
        EXPECT_TRUE(std::regex_match(answer, std::regex(c.error))) << answer;
        EXPECT_GE(watch.least() + (1 << 20), freeBytes(bin));
        struct statvfs after {};
        ASSERT_EQ(0, ::statvfs(bin.c_str(), &after));
        EXPECT_EQ(before.f_favail, after.f_favail);
        EXPECT_TRUE(entries(bin).empty());
        EXPECT_EQ(0, service->stop());
        service.reset();
        ASSERT_EQ(0, ::umount2(bin.c_str(), MNT_DETACH));
        mounted = false;
    }
}

// A package whose members hold more than they declare, or whose comment
// forges the listing, is refused; the bin directory's file system never
// gets more than a few MB fuller meanwhile.
TEST_F(UnpackBoundsTest, PackagesThatMisstateTheirContentAreRefusedWithoutFillingTheDisk) {
    mountBin("32m");
    if (HasFatalFailure())
        return;
    const std::string zeros(100 << 20, '\0');
    const std::string mismatch = Refused + ": the data of the package does not match its declared sizes";
    struct Case {
        std::string what;
        std::vector<ZipMember> members;
        std::string comment;
        std::string error; // a pattern
    };
    const Case cases[] = {
        {"a member that inflates far beyond its declared size",
         with(usableMembers(), {{"lib/big.bin", zeros, 0100644, 10, true}}), "", mismatch},
        {"sizes traded between two members",
         with(usableMembers(),
              {{"lib/a.bin", std::string(20, 'a'), 0100644, 10, true}, {"lib/b.bin", std::string(10, 'b'), 0100644, 20, true}}),
         "", mismatch},
        {"a forged listing hides a member larger than the free space",
         with(usableMembers(), {{"lib/big.bin", zeros, 0100644, 0, true}}), ForgedListing,
         Refused + ": the package unpacks to [0-9]+ bytes, more than the [0-9]+ bytes free in the bin directory"},
        {"a forged listing hides the package's own listing", with(usableMembers(), {{"filelist.txt", "x"}}),
         ForgedListing, Refused + ": the package holds its own filelist\\.txt"},
        {"a forged listing hides a member leading up", with(usableMembers(), {{"../beside.txt", "x"}}), ForgedListing,
         Refused + ": the package holds a path outside its directory"},
    };
    fs::create_directories(work / "served");
    W4Test::writeZip(work / "served" / "usable.zip", usableMembers());
    PackageServer server(work / "served" / "usable.zip");
    startService();
    const uint64_t freeBefore = freeBytes(bin);
    const uint64_t fewMegabytes = 4 << 20;

    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = "p" + std::to_string(++index) + ".zip";
        W4Test::writeZip(work / "served" / file, c.members, c.comment);
        FreeSpaceWatch watch(bin);
        const std::string error = downloadWhileAsking(
            "http://127.0.0.1:" + server.port() + "/pkg/" + file, "3.1." + std::to_string(index));
        const uint64_t least = watch.least();
        EXPECT_TRUE(std::regex_match(error, std::regex(c.error))) << error;
        EXPECT_GE(least + fewMegabytes, freeBefore) << (freeBefore - least) << " bytes were taken";
        EXPECT_TRUE(entries(bin).empty());
        EXPECT_TRUE(entries(work / "tmp").empty());
        EXPECT_FALSE(fs::exists(work / "beside.txt"));
        if (HasFailure())
            break;
    }
    expectInStep();
    EXPECT_EQ(0, service->stop());
}

// An unzip that is still unpacking when the service is killed ends with the
// service. Here unzip lists and reads the package as ever, and its unpacking
// takes a minute.
TEST_F(UnpackBoundsTest, AnUnpackingEndsWithAKilledService) {
    const fs::path marker = work / "extracting";
    const std::string path = W4Test::unzipWrapper(
        work / "tools", "for arg; do\n"
                        "  [ \"$arg\" = -d ] && { echo $$ > '" + marker.string() + ".tmp'; mv '" + marker.string() +
                            ".tmp' '" + marker.string() + "'; exec sleep 60; }\n"
                        "done\n");
    fs::create_directories(bin);
    fs::create_directories(work / "served");
    W4Test::writeZip(work / "served" / "usable.zip", usableMembers());
    PackageServer server(work / "served" / "usable.zip");
    startService({{"PATH", path}});

    EXPECT_EQ(R"({"hostId":"h","id":"d","response":null})",
              service->call("d", "softphone", "download", "post",
                            R"({"url":"http://127.0.0.1:)" + server.port() + R"(/ok","version":"3.0.0"})"));
    pid_t unpacking = -1;
    for (int i = 0; i < 400 && unpacking < 0; ++i) {
        const std::string text = W4Test::readFile(marker);
        if (!text.empty())
            unpacking = static_cast<pid_t>(std::stol(text));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(unpacking, 0);
    EXPECT_FALSE(gone(unpacking));
    service->client.kill(SIGKILL);
    service->client.wait(std::chrono::seconds(10));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!gone(unpacking) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(gone(unpacking));
    if (!gone(unpacking))
        ::kill(unpacking, SIGKILL);
}

} // namespace
