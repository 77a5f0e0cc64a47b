// Update download and version switch over the service's pipes, against a
// loopback HTTP(S) server started by the test.

#include "W4ServiceFixture.h"
#include "W4TestZip.h"
#include "W4UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include <sys/statvfs.h>

namespace fs = boost::filesystem;

using W4Test::PackageServer;
using W4Test::ZipMember;

namespace {

using W4Test::finished;
using W4Test::tempFiles;
using W4Test::UpdateService;

const std::string VersionAbsent =
    R"({"details":"version is not specified","what":"Some mandatory parameters are absent"})";
const std::string NotAVersion =
    R"({"details":"version is not three numbers separated by dots, such as 1.4090.0","what":"Failure"})";

// The "downloadProgress" events kept so far, as [received, total] pairs.
std::vector<std::pair<unsigned long long, unsigned long long>> progressOf(const std::vector<std::string>& events) {
    std::vector<std::pair<unsigned long long, unsigned long long>> steps;
    const std::regex progress(R"(\{"event":\{"data":\[(\d+),(\d+)\],"name":"downloadProgress","objectId":"softphone"\}\})");
    for (const std::string& event : events) {
        std::smatch match;
        if (std::regex_match(event, match, progress))
            steps.emplace_back(std::stoull(match[1]), std::stoull(match[2]));
    }
    return steps;
}

struct UpdateTest : ::testing::Test {
    W4Test::TempDir work;
    const fs::path package = W4Test::makePackage(work.path(), "package.zip");
};

TEST_F(UpdateTest, ADownloadReportsProgressThenUnpacksTheVersion) {
    PackageServer server(package);
    UpdateService service(work / "tmp");
    EXPECT_EQ("null", service.download("http://127.0.0.1:" + server.port() + "/ok", "3.0.0"));
    EXPECT_EQ(finished("", "3.0.0"), service.waitEvent("downloadFinished"));

    const auto steps = progressOf(service.events);
    ASSERT_FALSE(steps.empty());
    const unsigned long long size = fs::file_size(package);
    EXPECT_EQ(std::make_pair(size, size), steps.back());
    for (const auto& step : steps)
        EXPECT_LE(step.first, size);

    EXPECT_TRUE(fs::is_regular_file(service.bin() / "3.0.0" / "filelist.txt"));
    EXPECT_EQ(W4Test::readFile(work / "package.zip.tree" / "lib" / "data.txt"),
              W4Test::readFile(service.bin() / "3.0.0" / "lib" / "data.txt"));
    EXPECT_TRUE(tempFiles(work / "tmp").empty());

    // Installed now: reported finished before the answer, without a request.
    const std::string requests = server.requests();
    service.client.send(W4Test::request("again", "softphone", "download", "post",
                                        R"({"url":"http://127.0.0.1:)" + server.port() + R"(/ok","version":"3.0.0"})"));
    const auto first = service.client.receive(std::chrono::seconds(20));
    EXPECT_EQ(finished("", "3.0.0"), first ? *first : "<nothing>");
    EXPECT_EQ(R"({"hostId":"h","id":"again","response":null})", service.answer("again"));
    EXPECT_EQ(requests, server.requests());
    EXPECT_EQ(0, service.stop());
}

// libcurl and what it pulls in stay out of an idle service's memory.
TEST_F(UpdateTest, TheTransferLibraryIsLoadedOnlyWhenADownloadStarts) {
    PackageServer server(package);
    UpdateService service(work / "tmp");
    const std::string maps = "/proc/" + std::to_string(service.client.pid()) + "/maps";
    EXPECT_EQ(R"({"hostId":"h","id":"v","response":"1.4090.0"})", service.call("v", "softphone", "version", "get"));
    EXPECT_EQ(std::string::npos, W4Test::readFile(maps).find("libcurl")) << "loaded before any download";

    EXPECT_EQ("null", service.download("http://127.0.0.1:" + server.port() + "/ok", "3.0.0"));
    EXPECT_EQ(finished("", "3.0.0"), service.waitEvent("downloadFinished"));
    EXPECT_NE(std::string::npos, W4Test::readFile(maps).find("libcurl"));
    EXPECT_TRUE(fs::is_regular_file(service.bin() / "3.0.0" / "filelist.txt"));
    EXPECT_EQ(0, service.stop());
}

TEST_F(UpdateTest, FailuresArriveAsTheErrorTextOfDownloadFinished) {
    PackageServer server(package);
    UpdateService service(work / "tmp");
    const std::string base = "http://127.0.0.1:" + server.port();
    struct Case {
        std::string url, version, error;
    };
    const Case cases[] = {
        {base + "/missing", "3.0.1", "HTTP response code said error (HTTP CODE: 404)"},
        {"http://127.0.0.1:" + W4Test::closedPort() + "/ok", "3.0.2", "Couldn't connect to server (HTTP CODE: 0)"},
        {base + "/notzip", "3.0.3", "unable to unpack downloaded package"},
        // Only http and https, for the request and for redirects.
        {base + "/redirect-file", "3.0.4", "Unsupported protocol (HTTP CODE: 302)"},
        {"file://" + work.str(), "3.0.5", "Unsupported protocol (HTTP CODE: 0)"},
    };
    fs::copy_file(package, work / W4Test::PackageName);
    for (const Case& c : cases) {
        EXPECT_EQ("null", service.download(c.url, c.version)) << c.url;
        EXPECT_EQ(finished(c.error, c.version), service.waitEvent("downloadFinished")) << c.url;
    }
    EXPECT_TRUE(service.versions().empty());
    EXPECT_TRUE(tempFiles(work / "tmp").empty());

    // A redirect over http is followed.
    EXPECT_EQ("null", service.download(base + "/redirect", "3.0.6"));
    EXPECT_EQ(finished("", "3.0.6"), service.waitEvent("downloadFinished"));
    EXPECT_EQ(std::set<std::string>{"3.0.6"}, service.versions());
    EXPECT_EQ(0, service.stop());
}

TEST_F(UpdateTest, ArgumentsThatAreNotAVersionTouchNothing) {
    PackageServer server(package);
    UpdateService service(work / "tmp");
    // A version directory that fails validation: any listing would remove it.
    fs::create_directories(service.bin() / "9.9.9");
    const std::string url = "http://127.0.0.1:" + server.port() + "/ok";
    struct Case {
        std::string args, answer;
    };
    const Case cases[] = {
        {"{}", R"({"details":"url and version are not specified","what":"Some mandatory parameters are absent"})"},
        {R"({"version":"3.0.0"})", R"({"details":"url is not specified","what":"Some mandatory parameters are absent"})"},
        {R"({"url":")" + url + R"("})", VersionAbsent},
        {R"({"url":")" + url + R"(","version":3})", NotAVersion},
        {R"({"url":")" + url + R"(","version":""})", NotAVersion},
        {R"({"url":")" + url + R"(","version":"../3.0.0"})", NotAVersion},
        {R"({"url":")" + url + R"(","version":"3.0"})", NotAVersion},
        {R"({"url":")" + url + R"(","version":"1.4094"})", NotAVersion},
        {R"({"url":")" + url + R"(","version":"3.0.0/.."})", NotAVersion},
        {R"({"url":")" + url + R"(","version":"3.0.0;touch x"})", NotAVersion},
        {R"({"url":")" + url + R"(","version":" 3.0.0"})", NotAVersion},
        {R"({"url":")" + url + R"(","version":"a.b.c"})", NotAVersion},
        {R"({"url":")" + url + R"(","version":"1.2.3.4"})", NotAVersion},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.answer, service.download(c.args)) << c.args;
    for (const std::string version : {"../9.9.9", "9.9", "9.9.9 ", "9.9.9;x"}) {
        const std::string id = std::to_string(++service.nextId);
        const std::string answer = service.call(id, "softphone", "switchTo", "post", "\"" + version + "\"");
        EXPECT_EQ(R"({"hostId":"h","id":")" + id + R"(","response":false})", answer) << version;
    }
    EXPECT_EQ(R"({"hostId":"h","id":"last","response":"1.4090.0"})",
              service.call("last", "softphone", "version", "get"));
    EXPECT_EQ(std::set<std::string>{"9.9.9"}, service.versions());
    EXPECT_EQ("", server.requests());
    EXPECT_EQ(0, service.stop());
    EXPECT_EQ("", service.client.readErrorToEnd(std::chrono::seconds(5)));
}

// The supervisor runs the newest version by its number, which orders parts
// up to 65535: a version beyond that is refused before anything is fetched.
TEST_F(UpdateTest, VersionsThatCannotBeOrderedAreRefused) {
    PackageServer server(package);
    UpdateService service(work / "tmp");
    const std::string url = "http://127.0.0.1:" + server.port() + "/ok";
    for (const std::string version : {"65536.0.0", "1.65536.0", "1.0.65536", "99999999999.0.0", "1.0.99999999999999999999"})
        EXPECT_EQ(R"({"details":"version )" + version + R"( has a part above 65535","what":"Failure"})",
                  service.download(url, version));
    EXPECT_EQ("", server.requests());
    EXPECT_TRUE(service.versions().empty());

    EXPECT_EQ("null", service.download(url, "65535.65535.65535"));
    EXPECT_EQ(finished("", "65535.65535.65535"), service.waitEvent("downloadFinished"));
    EXPECT_EQ(std::set<std::string>{"65535.65535.65535"}, service.versions());
    EXPECT_EQ(0, service.stop());
}

TEST_F(UpdateTest, PruningKeepsFiveVersionsBesidesTheRunningOne) {
    PackageServer server(package);
    UpdateService service(work / "tmp");
    const std::time_t now = std::time(nullptr);
    // The running version is the oldest of all.
    const std::vector<std::string> old = {"1.4090.0", "2.0.1", "2.0.2", "2.0.3", "2.0.4", "2.0.5"};
    for (size_t i = 0; i < old.size(); ++i) {
        W4Test::installVersion(service.bin(), old[i], package);
        fs::last_write_time(service.bin() / old[i], now - 10000 + static_cast<std::time_t>(i) * 100);
        fs::create_directories(service.dir / "logs" / old[i]);
    }
    EXPECT_EQ("null", service.download("http://127.0.0.1:" + server.port() + "/ok", "3.0.0"));
    EXPECT_EQ(finished("", "3.0.0"), service.waitEvent("downloadFinished"));
    EXPECT_EQ((std::set<std::string>{"1.4090.0", "2.0.2", "2.0.3", "2.0.4", "2.0.5", "3.0.0"}), service.versions());
    EXPECT_FALSE(fs::exists(service.dir / "logs" / "2.0.1"));
    EXPECT_TRUE(fs::exists(service.dir / "logs" / "2.0.2"));
    EXPECT_EQ(0, service.stop());
}

TEST_F(UpdateTest, ASecondDownloadIsRefusedWhileOneRunsAndShutDownAbortsIt) {
    PackageServer server(package);
    UpdateService service(work / "tmp");
    W4Test::installVersion(service.bin(), "2.0.0", package);
    const std::string base = "http://127.0.0.1:" + server.port();
    EXPECT_EQ("null", service.download(base + "/slow", "4.0.0"));
    // Wait until the body flows.
    EXPECT_NE("<no event>", service.waitEvent(",10485760],\"name\":\"downloadProgress\""));

    EXPECT_EQ(R"({"details":"another download is in progress","what":"Failure"})",
              service.download(base + "/ok", "5.0.0"));
    // Refused before any listing, even for an installed version.
    EXPECT_EQ(R"({"details":"another download is in progress","what":"Failure"})",
              service.download(base + "/ok", "2.0.0"));

    EXPECT_EQ(0, service.stop());
    while (auto frame = service.client.receive(std::chrono::seconds(2)))
        EXPECT_EQ(std::string::npos, frame->find("downloadFinished")) << *frame;
    EXPECT_EQ(std::set<std::string>{"2.0.0"}, service.versions());
    EXPECT_TRUE(tempFiles(work / "tmp").empty());
    EXPECT_EQ(std::string::npos, server.requests().find("/ok/")) << server.requests();
}

TEST_F(UpdateTest, HttpsIsVerifiedAgainstTheExportedCertificates) {
    const W4Test::TestAuthority authority(work.path());
    PackageServer server(package, authority.certificate, authority.key);
    const std::string url = "https://127.0.0.1:" + server.port() + "/ok";
    {
        // Another authority is trusted, not the server's.
        UpdateService untrusting(work / "tmp", {{"SSL_CERT_FILE", authority.otherCa.string()}});
        EXPECT_EQ("null", untrusting.download(url, "3.0.0"));
        EXPECT_EQ(finished("SSL peer certificate or SSH remote key was not OK (HTTP CODE: 0)", "3.0.0"),
                  untrusting.waitEvent("downloadFinished"));
        EXPECT_EQ(0, untrusting.stop());
    }
    UpdateService service(work / "tmp", {{"SSL_CERT_FILE", authority.ca.string()}});
    EXPECT_EQ("null", service.download(url, "3.0.0"));
    EXPECT_EQ(finished("", "3.0.0"), service.waitEvent("downloadFinished"));
    const fs::path cafile = service.dir / "work" / "session" / "calist.cert";
    EXPECT_NE(std::string::npos, W4Test::readFile(cafile).find("-----BEGIN CERTIFICATE-----"));
    // The host name is checked as well as the chain.
    EXPECT_EQ("null", service.download("https://localhost:" + server.port() + "/ok", "3.0.1"));
    EXPECT_EQ(finished("SSL peer certificate or SSH remote key was not OK (HTTP CODE: 0)", "3.0.1"),
              service.waitEvent("downloadFinished"));
    EXPECT_EQ(0, service.stop());
    // A clean end removes the file and the session directory made for it.
    EXPECT_FALSE(fs::exists(cafile));
    EXPECT_FALSE(fs::exists(service.dir / "work" / "session"));
}

TEST_F(UpdateTest, UserInfoOfTheUrlIsMaskedInTheLog) {
    PackageServer server(package);
    UpdateService service(work / "tmp");
    EXPECT_EQ(R"({"hostId":"h","id":"l","response":true})",
              service.call("l", "softphone", "setLogLevel", "post", R"({"file":"trace"})"));
    EXPECT_EQ("null", service.download("http://user:s3cret@127.0.0.1:" + server.port() + "/ok", "3.0.0"));
    EXPECT_EQ(finished("", "3.0.0"), service.waitEvent("downloadFinished"));
    EXPECT_EQ(0, service.stop());
    // Log files are gzip-compressed when they roll over at exit.
    std::string log;
    for (fs::recursive_directory_iterator it(service.dir / "logs"), end; it != end; ++it)
        if (fs::is_regular_file(it->path()))
            log += W4Test::commandOutput("zcat -f '" + it->path().string() + "'");
    EXPECT_NE(std::string::npos, log.find("downloading of http://***@127.0.0.1:" + server.port() + "/ok/"));
    EXPECT_NE(std::string::npos, log.find("Is CA file needed? yes"));
    EXPECT_EQ(std::string::npos, log.find("s3cret"));
}

TEST_F(UpdateTest, SwitchToWritesOneExitNoticeForAnInstalledVersion) {
    UpdateService service(work / "tmp");
    W4Test::installVersion(service.bin(), "2.0.0", package);
    EXPECT_EQ(R"({"hostId":"h","id":"1","response":false})",
              service.call("1", "softphone", "switchTo", "post", R"("2.0.1")"));
    EXPECT_FALSE(service.client.receiveError(std::chrono::milliseconds(200)));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(R"({"hostId":"h","id":"2","response":true})",
              service.call("2", "softphone", "switchTo", "post", R"("2.0.0")"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    const auto notice = service.client.receiveError(std::chrono::seconds(5));
    EXPECT_EQ("2.0.0", notice ? *notice : "<no notice>");
    EXPECT_FALSE(service.client.receiveError(std::chrono::milliseconds(200)));
    EXPECT_EQ(0, service.stop());
}

TEST_F(UpdateTest, RequestsDuringTheUnpackingLeaveTheNewVersionWhole) {
    // A package of many files takes a while to unpack.
    const fs::path tree = work / "big.tree";
    W4Test::makeVersionTree(tree, "big");
    W4Test::commandOutput("cd '" + tree.string() + "' && for i in $(seq 3000); do echo $i > f$i; done && "
                          "zip -q -r ../big.zip .");
    PackageServer server(work / "big.zip");
    UpdateService service(work / "tmp");
    const std::string url = "http://127.0.0.1:" + server.port() + "/ok";
    EXPECT_EQ("null", service.download(url, "3.0.0"));

    // Both requests list the installed versions; "download" is refused while
    // the first one runs.
    const auto finishedYet = [&service] {
        for (const std::string& event : service.events)
            if (event.find("downloadFinished") != std::string::npos)
                return event;
        return std::string();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (finishedYet().empty() && std::chrono::steady_clock::now() < deadline) {
        const std::string id = std::to_string(++service.nextId);
        EXPECT_EQ(R"({"hostId":"h","id":")" + id + R"(","response":false})",
                  service.call(id, "softphone", "switchTo", "post", R"("3.0.1")"));
        const std::string answer = service.download(url, "3.0.0");
        if (finishedYet().empty()) {
            EXPECT_EQ(R"({"details":"another download is in progress","what":"Failure"})", answer);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(finished("", "3.0.0"), finishedYet());
    ASSERT_EQ(std::set<std::string>{"3.0.0"}, service.versions());
    size_t files = 0;
    for (fs::directory_iterator it(service.bin() / "3.0.0"), end; it != end; ++it)
        ++files;
    EXPECT_EQ(3004u, files); // f1..f3000, the two programs, lib and the listing
    EXPECT_EQ("3000\n", W4Test::readFile(service.bin() / "3.0.0" / "f3000"));
    EXPECT_EQ(0, service.stop());
}

// The members of a package that installs: both programs, executable, data,
// and a link that stays beside its target.
std::vector<ZipMember> usableMembers() {
    return {{W4Test::ServiceProgram, "#!/bin/sh\necho new\n", 0100755},
            {W4Test::TrayProgram, "#!/bin/sh\ncat\n", 0100755},
            {"lib/data.txt", std::string(3000, 'd')},
            {"lib/current", "data.txt", W4Test::linkMode()}};
}

std::vector<ZipMember> with(std::vector<ZipMember> members, const std::vector<ZipMember>& more) {
    members.insert(members.end(), more.begin(), more.end());
    return members;
}

std::vector<ZipMember> without(std::vector<ZipMember> members, const std::string& name) {
    std::vector<ZipMember> kept;
    for (const ZipMember& member : members)
        if (member.name != name)
            kept.push_back(member);
    return kept;
}

// Every package that cannot become a usable version fails with its reason;
// nothing is written outside the bin directory, nothing is left in it, and
// the version cannot be switched to.
TEST_F(UpdateTest, PackagesThatCannotBecomeAUsableVersionFail) {
    const fs::path outside = work / "outside";
    fs::create_directories(outside);
    W4Test::writeFile(outside / "keep.txt", "keep");
    UpdateService service(work / "tmp");

    struct statvfs disk {};
    ASSERT_EQ(0, ::statvfs(service.bin().c_str(), &disk));
    const uint64_t free = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
    // Each member alone would fit; together they exceed the free space by 1 GiB.
    const uint64_t half = free / 2 + (512ull << 20);

    const std::string refused = "unable to unpack downloaded package: ";
    const std::string notExecutable = "#!/bin/sh\necho new\n";
    struct Case {
        std::string what;
        std::vector<ZipMember> members;
        std::string error; // a pattern
    };
    const Case cases[] = {
        {"usable", usableMembers(), ""},
        {"listing linked to a file outside",
         with(usableMembers(), {{"filelist.txt", (outside / "keep.txt").string(), W4Test::linkMode()}}),
         refused + "the package holds its own filelist\\.txt"},
        {"listing linked to a missing path outside",
         with(usableMembers(), {{"filelist.txt", (outside / "created.txt").string(), W4Test::linkMode()}}),
         refused + "the package holds its own filelist\\.txt"},
        {"listing of its own", with(usableMembers(), {{"filelist.txt", "   0  2024-01-01 00:00   x\n"}}),
         refused + "the package holds its own filelist\\.txt"},
        {"link to a directory outside", with(usableMembers(), {{"lib/out", outside.string(), W4Test::linkMode()}}),
         refused + "the package holds a link that leaves its directory"},
        {"link leading up", with(usableMembers(), {{"lib/up", "../../outside/keep.txt", W4Test::linkMode()}}),
         refused + "the package holds a link that leaves its directory"},
        {"member leading up", with(usableMembers(), {{"../beside.txt", "x"}}),
         refused + "the package holds a path outside its directory"},
        {"member name ending in a blank", with(usableMembers(), {{"lib/notes.txt ", "x"}}),
         refused + "the unpacked files do not match their listing"},
        {"no service program", without(usableMembers(), W4Test::ServiceProgram),
         refused + "the package holds no executable TalvoSoftphoneService"},
        {"service program not executable",
         with(without(usableMembers(), W4Test::ServiceProgram), {{W4Test::ServiceProgram, notExecutable, 0100644}}),
         refused + "the package holds no executable TalvoSoftphoneService"},
        {"service program is a directory",
         with(without(usableMembers(), W4Test::ServiceProgram), {{W4Test::ServiceProgram + "/x", "x"}}),
         refused + "the package holds no executable TalvoSoftphoneService"},
        {"no tray program", without(usableMembers(), W4Test::TrayProgram),
         refused + "the package holds no executable TalvoSoftphoneTray\\.app/Contents/MacOS/TalvoSoftphoneTray"},
        {"larger than the free space",
         with(usableMembers(), {{"big1.bin", "1", 0100644, half}, {"big2.bin", "2", 0100644, half}}),
         refused + "the package unpacks to [0-9]+ bytes, more than the [0-9]+ bytes free in the bin directory"},
    };
    PackageServer server(work / "served" / "usable.zip");
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = "p" + std::to_string(++index) + ".zip";
        fs::create_directories(work / "served");
        W4Test::writeZip(work / "served" / file, c.members);
        const std::string version = "3.1." + std::to_string(index);
        EXPECT_EQ("null", service.download("http://127.0.0.1:" + server.port() + "/pkg/" + file, version));
        const std::string event = service.waitEvent("downloadFinished");
        std::smatch match;
        const std::regex finish(R"re(\{"event":\{"data":\["(.*)",")re" + version +
                                R"re("\],"name":"downloadFinished","objectId":"softphone"\}\})re");
        ASSERT_TRUE(std::regex_match(event, match, finish)) << event;
        // The error text as sent, with the JSON writer's "\/" read back.
        const std::string error = std::regex_replace(match[1].str(), std::regex(R"(\\/)"), "/");
        EXPECT_TRUE(std::regex_match(error, std::regex(c.error))) << error;
        EXPECT_TRUE(tempFiles(work / "tmp").empty());

        const bool usable = c.error.empty();
        const std::string id = std::to_string(++service.nextId);
        EXPECT_EQ(R"({"hostId":"h","id":")" + id + R"(","response":)" + (usable ? "true" : "false") + "}",
                  service.call(id, "softphone", "switchTo", "post", "\"" + version + "\""));
        EXPECT_EQ(usable ? std::set<std::string>{version} : std::set<std::string>{}, service.versions());
        if (usable) {
            EXPECT_EQ(std::string(3000, 'd'), W4Test::readFile(service.bin() / version / "lib" / "current"));
            fs::remove_all(service.bin() / version);
        }
        EXPECT_EQ("keep", W4Test::readFile(outside / "keep.txt"));
        EXPECT_EQ(std::vector<std::string>{"keep.txt"}, tempFiles(outside));
        EXPECT_FALSE(fs::exists(service.dir / "beside.txt"));
        EXPECT_FALSE(fs::exists(service.bin() / "beside.txt"));
    }
    EXPECT_EQ(0, service.stop());
}

// A server that stops sending, mid-body or before any answer, or that sends
// far slower than any real network (300 bytes a second), fails the download
// within the stall bound (shortened here to 2 s); the next download then runs.
TEST_F(UpdateTest, AStalledTransferFailsAndTheNextDownloadRuns) {
    PackageServer server(package);
    UpdateService service(work / "tmp", {{"W4_TEST_DOWNLOAD_STALL_SECONDS", "2"}});
    const std::string base = "http://127.0.0.1:" + server.port();
    const std::pair<std::string, std::string> cases[] = {
        {"/stall", "Timeout was reached (HTTP CODE: 200)"},
        {"/silent", "Timeout was reached (HTTP CODE: 0)"},
        {"/trickle", "Timeout was reached (HTTP CODE: 200)"},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string version = "3.2." + std::to_string(++index);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ("null", service.download(base + c.first, version)) << c.first;
        EXPECT_EQ(finished(c.second, version), service.waitEvent("downloadFinished", std::chrono::seconds(30)))
            << c.first;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.first;
        EXPECT_TRUE(tempFiles(work / "tmp").empty());
    }
    EXPECT_EQ("null", service.download(base + "/ok", "3.2.9"));
    EXPECT_EQ(finished("", "3.2.9"), service.waitEvent("downloadFinished"));
    EXPECT_EQ(std::set<std::string>{"3.2.9"}, service.versions());
    EXPECT_EQ(0, service.stop());
}

// Without a bin directory of its own the service lists its working directory:
// a listing leaves alone what is not named as a version.
TEST_F(UpdateTest, AListingRemovesOnlyInvalidVersionDirectories) {
    UpdateService service(work / "tmp", {{"__W4_PRODUCT_BIN_DIR", ""}});
    const fs::path cwd = service.dir / "work";
    fs::create_directories(cwd / "notes");
    W4Test::writeFile(cwd / "notes" / "keep.txt", "keep");
    // The service's session directory, as a first TLS use makes it.
    fs::create_directories(cwd / "session");
    W4Test::writeFile(cwd / "session" / "calist.cert", "c");
    fs::create_directories(cwd / "1.2.4");
    W4Test::installVersion(cwd, "2.0.0", package);
    EXPECT_EQ(R"({"hostId":"h","id":"1","response":false})",
              service.call("1", "softphone", "switchTo", "post", R"("1.2.3")"));
    EXPECT_TRUE(fs::is_regular_file(cwd / "session" / "calist.cert"));
    EXPECT_EQ("keep", W4Test::readFile(cwd / "notes" / "keep.txt"));
    EXPECT_TRUE(fs::is_regular_file(cwd / "2.0.0" / "filelist.txt"));
    EXPECT_FALSE(fs::exists(cwd / "1.2.4"));
    EXPECT_EQ(0, service.stop());
}

} // namespace
