// The supervisor program end to end: each test runs the real binary with its
// own HOME, log directory and working directory, and installs fake children
// (shell scripts) into version directories made with zip and unzip. The
// children append lines to "markers" in the test directory:
//   "<event> <name> <version> <pid> <nanoseconds>".

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "W4SupervisedProcesses.h"
#include "W4TestSupport.h"
#include "W4TestZip.h"

namespace fs = boost::filesystem;

namespace {

using W4Test::readLog;

const char Tray[] = "TalvoSoftphoneTray.app/Contents/MacOS/TalvoSoftphoneTray";
const char Service[] = "TalvoSoftphoneService";

std::string readFile(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& content, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << content;
    if (executable)
        ::chmod(path.c_str(), 0755);
}

std::string frame(const std::string& body, uint32_t length) {
    return std::string(reinterpret_cast<const char*>(&length), 4) + body;
}

std::string frame(const std::string& body) {
    return frame(body, static_cast<uint32_t>(body.size()));
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A child script: records its start, then runs body in its version directory.
std::string child(const std::string& name, const std::string& body) {
    return "#!/bin/sh\n"
           "mark() { echo \"$1 " + name + " $(basename \"$PWD\") $$ $(date +%s%N)\" >> \"$W4_TEST_ROOT/markers\"; }\n"
           "mark start\n" + body + "\n";
}

// Stays until its input ends, keeping its output open.
const char UntilEndOfInput[] = "cat\nmark eof";

// Ends at once on its first n starts, then stays until its input ends.
std::string endsAtOnce(const std::string& name, int n) {
    return "n=$(cat \"$W4_TEST_ROOT/count-" + name + "\" 2>/dev/null || echo 0)\nn=$((n + 1))\necho $n > \"$W4_TEST_ROOT/count-" +
           name + "\"\nif [ $n -le " + std::to_string(n) + " ]; then exit 3; fi\n" + UntilEndOfInput;
}

struct Marker {
    std::string event;
    std::string name;
    std::string version;
    pid_t pid;
    int64_t nanoseconds;
};

class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / fs::unique_path("w4-supervisor-test-%%%%-%%%%-%%%%");
        fs::create_directories(m_root / "work");
        fs::create_directories(m_root / "home");
        m_product = m_root / "home" / ".local" / "share" / "Talvo" / "TalvoSoftphone-10.0";
        m_bin = m_product / "bin";
    }

    void TearDown() override {
        for (pid_t pid : m_supervisors) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        m_supervisors.clear();
        // Children end with their input; any that ignore it are ended here.
        // Only processes that still carry this test's root are signalled.
        for (const Marker& marker : markers()) {
            const std::string environment = readFile("/proc/" + std::to_string(marker.pid) + "/environ");
            if (environment.find("W4_TEST_ROOT=" + m_root.string() + '\0') != std::string::npos)
                ::kill(marker.pid, SIGKILL);
        }
        boost::system::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // A package with the given files (relative path to content, all
    // executable), made with the real zip.
    fs::path makePackage(const std::string& name, const std::map<std::string, std::string>& files) {
        const fs::path staging = m_root / ("staging-" + name);
        for (const auto& file : files)
            writeFile(staging / file.first, file.second, true);
        const fs::path package = m_root / (name + ".zip");
        run("cd '" + staging.string() + "' && zip -qr '" + package.string() + "' .");
        return package;
    }

    // Unpacks a package as a version directory with its listing, and moves
    // it into the bin directory whole.
    void installVersion(const std::string& version, const std::map<std::string, std::string>& files) {
        const fs::path package = makePackage(version, files);
        const fs::path unpacked = m_root / ("unpacked-" + version);
        run("unzip -qo '" + package.string() + "' -d '" + unpacked.string() + "'");
        run("unzip -l '" + package.string() + "' > '" + (unpacked / "filelist.txt").string() + "'");
        // A supervisor that finds no version removes an empty bin directory:
        // try again when it went away in between.
        boost::system::error_code error;
        for (int attempt = 0; attempt < 50; ++attempt) {
            fs::create_directories(m_bin, error);
            fs::rename(unpacked, m_bin / version, error);
            if (!error)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(error) << error.message();
    }

    void installVersion(const std::string& version, const std::string& service, const std::string& tray) {
        installVersion(version, {{Service, child("service", service)}, {Tray, child("tray", tray)}});
    }

    void run(const std::string& command) { ASSERT_EQ(0, std::system(command.c_str())) << command; }

    // pinned: the supervisor (and what it starts) runs on one CPU only, so
    // that its children run between its steps.
    // errors: a file that takes the supervisor's standard error, if given.
    pid_t startSupervisor(const std::map<std::string, std::string>& extra = {}, bool pinned = false,
                          const fs::path& errors = fs::path()) {
        std::vector<std::string> environment{
            "HOME=" + (m_root / "home").string(),
            "W4_SOFTPHONE_LOG_DIR=" + (m_root / "logs").string(),
            "W4_TEST_ROOT=" + m_root.string(),
            "PATH=/usr/bin:/bin",
        };
        // The children here never say "ready": they are not ended for it
        // unless a test asks for a bound.
        if (!extra.count("__W4_SUPERVISOR_TEST_READY_TIMEOUT"))
            environment.push_back("__W4_SUPERVISOR_TEST_READY_TIMEOUT=3600000");
        for (const auto& variable : extra)
            environment.push_back(variable.first + "=" + variable.second);
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(&entry[0]);
        envp.push_back(nullptr);
        const std::string program = std::string(W4_TEST_BIN_DIR) + "/TalvoSoftphoneSupervisor";
        const std::string work = (m_root / "work").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            cpu_set_t allowed;
            if (pinned && ::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
                for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                    if (!CPU_ISSET(cpu, &allowed))
                        continue;
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(cpu, &one);
                    ::sched_setaffinity(0, sizeof one, &one);
                    break;
                }
            }
            if (m_asAnotherUser && ::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(W4Test::AnotherUser) != 0 ||
                 ::setuid(W4Test::AnotherUser) != 0))
                ::_exit(125);
            if (m_umask >= 0)
                ::umask(static_cast<mode_t>(m_umask));
            if (::chdir(work.c_str()) != 0)
                ::_exit(126);
            if (!errors.empty()) {
                const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd < 0 || ::dup2(fd, 2) < 0)
                    ::_exit(126);
            }
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        m_supervisors.push_back(pid);
        return pid;
    }

    // Restart delays in milliseconds for this run (test builds only).
    std::map<std::string, std::string> timing(const std::string& intervals, const std::string& survival) {
        return {{"__W4_SUPERVISOR_TEST_RESTART_INTERVALS", intervals},
                {"__W4_SUPERVISOR_TEST_SUCCESSFUL_ATTEMPT_TIMEOUT", survival}};
    }

    std::vector<Marker> markers() const {
        std::vector<Marker> result;
        std::istringstream lines(readFile(m_root / "markers"));
        std::string line;
        while (std::getline(lines, line)) {
            Marker marker;
            std::istringstream fields(line);
            if (fields >> marker.event >> marker.name >> marker.version >> marker.pid >> marker.nanoseconds)
                result.push_back(marker);
        }
        return result;
    }

    std::vector<Marker> markers(const std::string& event, const std::string& name) const {
        std::vector<Marker> result;
        for (const Marker& marker : markers()) {
            if (marker.event == event && marker.name == name)
                result.push_back(marker);
        }
        return result;
    }

    std::string logs() const {
        std::string text;
        const fs::path directory = m_root / "logs" / "TalvoSoftphoneSupervisor";
        boost::system::error_code error;
        std::vector<fs::path> files;
        for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
            files.push_back(it->path());
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files)
            text += readLog(file);
        return text;
    }

    static bool waitFor(const std::function<bool()>& done, int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    bool waitForStarts(const std::string& name, size_t n, int seconds = 60) {
        return waitFor([&] { return markers("start", name).size() >= n; }, seconds);
    }

    // The delays of the restart attempts, in the order logged.
    std::vector<std::string> restartDelays() const {
        std::vector<std::string> delays;
        std::istringstream lines(logs());
        std::string line;
        while (std::getline(lines, line)) {
            const size_t at = line.find("Restart attempt ");
            if (at != std::string::npos)
                delays.push_back(line.substr(at + 16));
        }
        return delays;
    }

    fs::path m_root;
    fs::path m_product;
    fs::path m_bin;
    std::vector<pid_t> m_supervisors;
    // The umask the supervisor starts with, when not -1; and whether it runs
    // as W4Test::AnotherUser (when the tests run as root, whom no mode stops).
    int m_umask = -1;
    bool m_asAnotherUser = false;
};

} // namespace

TEST_F(SupervisorTest, RunsOncePerUser) {
    installVersion("1.0.0", UntilEndOfInput, UntilEndOfInput);
    startSupervisor();
    ASSERT_TRUE(waitForStarts("service", 1));
    ASSERT_TRUE(waitForStarts("tray", 1));

    // The second says why it starts nothing where the one who started it
    // looks, and ends as documented (status 0).
    const fs::path errors = m_root / "second-stderr.txt";
    const pid_t second = startSupervisor({}, false, errors);
    int status = -1;
    ASSERT_EQ(second, ::waitpid(second, &status, 0));
    m_supervisors.pop_back();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    std::ifstream said(errors.string());
    const std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos,
              text.find("TalvoSoftphoneSupervisor: a supervisor already runs for this user (it holds " +
                        (m_product / "supervisor.lock").string() + "); this one starts nothing\n"))
        << text;
    ASSERT_TRUE(waitFor([&] { return logs().find("supervisor has been stopped") != std::string::npos; }));
    EXPECT_NE(std::string::npos, logs().find("supervisor instance is already run"));
    EXPECT_EQ(1u, markers("start", "service").size());
    EXPECT_TRUE(markers("eof", "service").empty());

    struct stat lockStatus {};
    ASSERT_EQ(0, ::stat((m_product / "supervisor.lock").c_str(), &lockStatus));
    EXPECT_EQ(0600u, lockStatus.st_mode & 0777);

    // The lock ends with its holder, however it ends.
    ::kill(m_supervisors.front(), SIGKILL);
    ::waitpid(m_supervisors.front(), nullptr, 0);
    m_supervisors.clear();
    ASSERT_TRUE(waitFor([&] { return markers("eof", "service").size() == 1 && markers("eof", "tray").size() == 1; }));
    startSupervisor();
    EXPECT_TRUE(waitForStarts("service", 2));
}

TEST_F(SupervisorTest, UnpacksThePackageWhenNoVersionIsInstalled) {
    const fs::path package =
        makePackage("package", {{Service, child("service", UntilEndOfInput)}, {Tray, child("tray", UntilEndOfInput)}});
    fs::copy_file(package, m_root / "work" / "TalvoSoftphone-Mac.zip");
    startSupervisor();
    ASSERT_TRUE(waitForStarts("service", 1));
    ASSERT_TRUE(waitForStarts("tray", 1));
    EXPECT_EQ("1.4090.0", markers("start", "service")[0].version);
    EXPECT_EQ("1.4090.0", markers("start", "tray")[0].version);
    EXPECT_TRUE(fs::exists(m_bin / "1.4090.0" / "filelist.txt"));
    // Nothing is left of the unpacking but the version directory.
    for (const fs::path& dir : {m_product, m_bin})
        for (fs::directory_iterator it(dir), end; it != end; ++it)
            EXPECT_EQ(std::string::npos, it->path().filename().string().find("w4-temp-")) << it->path();
}

// A first install under a umask that takes the owner's own bits (0277: what
// is made is read-only; 0777: what is made cannot even be opened) unpacks the
// package, a package whose directories are not listed in it too, and
// launches it.
TEST_F(SupervisorTest, AFirstInstallUnderAUmaskThatTakesTheOwnersBitsUnpacksAndLaunches) {
    for (const int umask : {0277, 0777}) {
        SCOPED_TRACE(umask);
        TearDown();
        SetUp();
        const fs::path staging = m_root / "staging";
        writeFile(staging / Service, child("service", UntilEndOfInput), true);
        writeFile(staging / Tray, child("tray", UntilEndOfInput), true);
        run("cd '" + staging.string() + "' && zip -qrD '" + (m_root / "work" / "TalvoSoftphone-Mac.zip").string() +
            "' .");
        // The test's own files, where the children's markers go, are the user's.
        writeFile(m_root / "markers", "");
        ::chmod((m_root / "markers").c_str(), 0666);
        run("chown -R " + std::to_string(W4Test::AnotherUser) + ":" + std::to_string(W4Test::AnotherUser) + " '" +
            m_root.string() + "'");
        m_umask = umask;
        m_asAnotherUser = true;
        startSupervisor();
        ASSERT_TRUE(waitForStarts("service", 1)) << logs();
        ASSERT_TRUE(waitForStarts("tray", 1)) << logs();
        EXPECT_EQ("1.4090.0", markers("start", "service")[0].version);
        EXPECT_EQ(std::string::npos, logs().find("[ERROR]")) << logs();
        struct stat version {};
        ASSERT_EQ(0, ::stat((m_bin / "1.4090.0").c_str(), &version));
        EXPECT_EQ(0700u, version.st_mode & 07777);
    }
}

// The first install takes only a package that becomes a usable version: it
// writes nothing outside the bin directory, leaves no version behind, and so
// nothing is launched.
TEST_F(SupervisorTest, TheFirstInstallRefusesUnusablePackages) {
    using W4Test::ZipMember;
    const auto usable = [] {
        return std::vector<ZipMember>{{Service, child("service", UntilEndOfInput), 0100755},
                                      {Tray, child("tray", UntilEndOfInput), 0100755}};
    };
    const auto with = [](std::vector<ZipMember> members, const ZipMember& more) {
        members.push_back(more);
        return members;
    };
    struct Case {
        std::string what;
        std::function<std::vector<ZipMember>(const fs::path& outside)> members;
        std::string reason;
        std::string comment = std::string();
    };
    // An archive comment laid out as "unzip -l" lays out its table, listing
    // one small member.
    const std::string forgedListing = "---------  ---------- -----   ----\n"
                                      "        1  2024-01-01 00:00   x\n"
                                      "---------                     -------\n";
    const Case cases[] = {
        {"listing linked to a file outside",
         [&](const fs::path& outside) {
             return with(usable(), {"filelist.txt", (outside / "keep.txt").string(), W4Test::linkMode()});
         },
         "the package holds its own filelist.txt"},
        {"listing linked to a missing path outside",
         [&](const fs::path& outside) {
             return with(usable(), {"filelist.txt", (outside / "created.txt").string(), W4Test::linkMode()});
         },
         "the package holds its own filelist.txt"},
        {"link to a directory outside",
         [&](const fs::path& outside) { return with(usable(), {"lib", outside.string(), W4Test::linkMode()}); },
         "the package holds a link that leaves its directory"},
        {"no service program", [&](const fs::path&) { return std::vector<ZipMember>{usable()[1]}; },
         "the package holds no executable TalvoSoftphoneService"},
        {"service program not executable",
         [&](const fs::path&) {
             return std::vector<ZipMember>{{Service, child("service", UntilEndOfInput), 0100644}, usable()[1]};
         },
         "the package holds no executable TalvoSoftphoneService"},
        {"no tray program", [&](const fs::path&) { return std::vector<ZipMember>{usable()[0]}; },
         std::string("the package holds no executable ") + Tray},
        {"larger than the free space",
         [&](const fs::path& outside) {
             struct statvfs disk {};
             ::statvfs(outside.c_str(), &disk);
             const uint64_t free = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
             return with(usable(), {"big.bin", "x", 0100644, free + (1ull << 30)});
         },
         "the package unpacks to "},
        {"a member that inflates far beyond its declared size",
         [&](const fs::path&) {
             return with(usable(), {"big.bin", std::string(20 << 20, '\0'), 0100644, 10, true});
         },
         "the data of the package does not match its declared sizes"},
        {"a forged listing hides the package's own listing",
         [&](const fs::path&) { return with(usable(), {"filelist.txt", "x"}); },
         "the package holds its own filelist.txt", forgedListing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const fs::path outside = m_root / "outside";
        writeFile(outside / "keep.txt", "keep");
        W4Test::writeZip(m_root / "work" / "TalvoSoftphone-Mac.zip", c.members(outside), c.comment);
        startSupervisor(timing("100", "60000"));
        ASSERT_TRUE(waitFor([&] { return count(logs(), "Unable to initialize bin directory") >= 2; }));
        const std::string log = logs();
        EXPECT_NE(std::string::npos, log.find(" as version 1.4090.0: " + c.reason)) << c.reason;
        EXPECT_EQ(std::string::npos, log.find("latestAppDir: "));
        EXPECT_TRUE(markers().empty());
        EXPECT_FALSE(fs::exists(m_bin / "1.4090.0"));
        EXPECT_EQ("keep", readFile(outside / "keep.txt"));
        EXPECT_FALSE(fs::exists(outside / "created.txt"));
    }
}

TEST_F(SupervisorTest, LaunchesTheNewestVersionAndRemovesInvalidOnes) {
    installVersion("1.9.5", UntilEndOfInput, UntilEndOfInput);
    installVersion("1.10.0", UntilEndOfInput, UntilEndOfInput);
    installVersion("1.11.0", UntilEndOfInput, UntilEndOfInput);
    // A listed file whose size differs, and a name that is not a version.
    writeFile(m_bin / "1.11.0" / Service, child("service", UntilEndOfInput) + "# changed\n", true);
    fs::create_directories(m_bin / "latest");
    startSupervisor();
    ASSERT_TRUE(waitForStarts("service", 1));
    ASSERT_TRUE(waitForStarts("tray", 1));
    EXPECT_EQ("1.10.0", markers("start", "service")[0].version);
    EXPECT_EQ("1.10.0", markers("start", "tray")[0].version);
    EXPECT_FALSE(fs::exists(m_bin / "1.11.0"));
    // A name that is not a version is no version to remove: an unpacking in
    // progress, for one.
    EXPECT_TRUE(fs::exists(m_bin / "latest"));
    EXPECT_TRUE(fs::exists(m_bin / "1.9.5"));
}

TEST_F(SupervisorTest, WithoutAnyVersionNothingIsLaunchedAndTheSearchIsRetried) {
    // A program of the same name in the working directory is never run.
    writeFile(m_root / "work" / Service, child("service", UntilEndOfInput), true);
    writeFile(m_root / "work" / Tray, child("tray", UntilEndOfInput), true);
    startSupervisor(timing("100,200,300", "60000"));
    ASSERT_TRUE(waitFor([&] { return count(logs(), "unable to find installed applications in ") >= 6; }));
    EXPECT_NE(std::string::npos, logs().find("Unable to initialize bin directory"));
    EXPECT_TRUE(markers().empty());

    installVersion("1.0.0", UntilEndOfInput, UntilEndOfInput);
    ASSERT_TRUE(waitForStarts("service", 1));
    ASSERT_TRUE(waitForStarts("tray", 1));
    EXPECT_EQ("1.0.0", markers("start", "service")[0].version);
}

// Run by hand without a version, and with no package it can install one
// from, the supervisor says so on its standard error (its terminal) once,
// with the package, the reason and what to do; it goes on trying at each
// restart attempt, and installs from the package put right meanwhile.
TEST_F(SupervisorTest, WithoutAVersionOrAPackageItSaysSoOnceOnItsStandardError) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string reason;
        bool asAnotherUser = false;
    };
    const std::vector<Case> cases{
        {"missing", [](const fs::path&) {},
         "it is missing; put TalvoSoftphone-Mac.zip into the working directory"},
        {"empty", [](const fs::path& package) { writeFile(package, ""); },
         "unzip cannot read it as a zip archive; replace it with a package that holds the service and the tray "
         "program"},
        {"junk", [](const fs::path& package) { writeFile(package, "junk\n"); },
         "unzip cannot read it as a zip archive; replace it"},
        {"a directory", [](const fs::path& package) { fs::create_directories(package / "inside"); },
         "it is not a file; replace it"},
        {"a zip without the programs",
         [](const fs::path& package) { W4Test::writeZip(package, {{"README", "no programs\n"}}); },
         std::string("the package holds no executable ") + Service + "; replace it"},
        {"unreadable by the user",
         [](const fs::path& package) {
             writeFile(package, "");
             ::chmod(package.c_str(), 0);
         },
         "it cannot be read: Permission denied; replace it", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // Root reads any file: the supervisor runs as another user then.
        if (c.asAnotherUser && ::geteuid() != 0)
            continue;
        m_asAnotherUser = c.asAnotherUser;
        const fs::path package = m_root / "work" / "TalvoSoftphone-Mac.zip";
        const fs::path errors = m_root / "errors";
        if (c.asAnotherUser) {
            writeFile(m_root / "markers", "");
            ::chmod((m_root / "markers").c_str(), 0666);
            run("chown -R " + std::to_string(W4Test::AnotherUser) + ":" + std::to_string(W4Test::AnotherUser) +
                " '" + m_root.string() + "'");
        }
        // Made after the chown: the package stays root's.
        c.make(package);
        startSupervisor(timing("100,200,300", "60000"), false, errors);
        ASSERT_TRUE(waitFor([&] { return count(logs(), "unable to find installed applications in ") >= 4; }));
        const std::string said = readFile(errors);
        EXPECT_EQ(1u, count(said, "TalvoSoftphoneSupervisor: no version is installed in " + m_bin.string() +
                                      ", and none can be installed from the package " + package.string() + ": "))
            << said;
        EXPECT_EQ(1u, count(said, c.reason)) << said;
        EXPECT_EQ(1u, count(said, "\n")) << said;
        EXPECT_GE(count(logs(), "Unable to initialize bin directory "), 2u) << logs();

        // Put right: a usable package in its place.
        const fs::path usable = m_root / "usable.zip";
        W4Test::writeZip(usable, {{Service, child("service", UntilEndOfInput), 0100755},
                                  {Tray, child("tray", UntilEndOfInput), 0100755}});
        ::chmod(usable.c_str(), 0644);
        fs::remove_all(package);
        fs::rename(usable, package);
        ASSERT_TRUE(waitForStarts("service", 1)) << logs();
        EXPECT_EQ("1.4090.0", markers("start", "service")[0].version);
        EXPECT_EQ(said, readFile(errors));
    }
}

// --help (or -h, wherever it stands) prints the usage and starts nothing: no
// lock, log or program, with a version installed that it would start.
TEST_F(SupervisorTest, HelpPrintsTheUsageAndStartsNothing) {
    installVersion("1.0.0", UntilEndOfInput, UntilEndOfInput);
    const fs::path home = m_root / "home";
    for (const char* arguments : {"--help", "-h", "other --help"}) {
        SCOPED_TRACE(arguments);
        const std::string output = W4Test::commandOutput(
            "cd '" + (m_root / "work").string() + "' && env -i PATH=/usr/bin:/bin HOME='" + home.string() +
            "' W4_SOFTPHONE_LOG_DIR='" + (m_root / "logs").string() +
            "' W4_TEST_ROOT='" + m_root.string() + "' timeout 10 '" + W4_TEST_BIN_DIR +
            "/TalvoSoftphoneSupervisor' " + arguments + " 2>&1; echo \"status $?\"");
        EXPECT_EQ(0u, output.find("Usage: TalvoSoftphoneSupervisor\n")) << output;
        EXPECT_NE(std::string::npos, output.find("\nstatus 0\n")) << output;
        EXPECT_FALSE(fs::exists(m_root / "logs")) << output;
        EXPECT_FALSE(fs::exists(m_product / "supervisor.lock")) << output;
        EXPECT_FALSE(fs::exists(m_product / "logs")) << output;
        EXPECT_TRUE(fs::is_empty(m_root / "work")) << output;
        EXPECT_TRUE(markers().empty());
    }
}

#ifdef W4_SUPERVISOR_TEST_HOOKS
TEST_F(SupervisorTest, ChildThatDiesAtOnceIsRelaunchedAfterTheDelaysInTurn) {
    installVersion("1.0.0", "exit 1", UntilEndOfInput);
    const std::vector<int64_t> delays{0, 300, 600, 900, 1200, 1500, 1800};
    startSupervisor(timing("0,300,600,900,1200,1500,1800", "60000"));
    ASSERT_TRUE(waitForStarts("service", 10));

    const std::vector<std::string> expected{"0 in 00:00:00",        "1 in 00:00:00.300000", "2 in 00:00:00.600000",
                                            "3 in 00:00:00.900000", "4 in 00:00:01.200000", "5 in 00:00:01.500000",
                                            "6 in 00:00:01.800000", "0 in 00:00:00",        "1 in 00:00:00.300000"};
    const std::vector<std::string> logged = restartDelays();
    ASSERT_GE(logged.size(), expected.size());
    EXPECT_EQ(expected, std::vector<std::string>(logged.begin(), logged.begin() + expected.size()));

    const std::vector<Marker> starts = markers("start", "service");
    for (size_t i = 1; i < 10; ++i)
        EXPECT_GE(starts[i].nanoseconds - starts[i - 1].nanoseconds, delays[(i - 1) % 7] * 1000000) << i;
    // The tray application's own policy was never touched.
    EXPECT_EQ(1u, markers("start", "tray").size());
}

// How a child ended reads as words in the log, not as a raw wait status.
TEST_F(SupervisorTest, HowAChildEndedIsLoggedInWords) {
    const struct {
        std::string body;
        std::string expected;
    } cases[] = {
        {"exit 127", "exited with code 127"},
        {"kill -KILL $$", "killed by signal 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        TearDown();
        SetUp();
        installVersion("1.0.0", c.body, UntilEndOfInput);
        startSupervisor(timing("60000", "60000"));
        ASSERT_TRUE(waitForStarts("service", 1));
        const std::string line =
            "Process " + std::to_string(markers("start", "service")[0].pid) + " " + c.expected;
        EXPECT_TRUE(waitFor([&] { return logs().find(line) != std::string::npos; }, 20)) << line;
        EXPECT_EQ(std::string::npos, logs().find("ended with status")) << logs();
    }
}

TEST_F(SupervisorTest, SurvivalAfterARelaunchStartsTheSequenceOver) {
    // Starts 1 and 2 die at once, 3 outlives the survival time, 4 dies
    // before it, 5 stays.
    const std::string service = "n=$(cat \"$W4_TEST_ROOT/count\" 2>/dev/null || echo 0)\n"
                                "n=$((n + 1)); echo $n > \"$W4_TEST_ROOT/count\"\n"
                                "case $n in 1|2) exit 1;; 3) sleep 5; exit 1;; 4) sleep 0.2; exit 1;; esac\n"
                                "cat";
    installVersion("1.0.0", service, UntilEndOfInput);
    startSupervisor(timing("100,600,1100,1600", "3000"));
    ASSERT_TRUE(waitForStarts("service", 5));
    ASSERT_TRUE(waitFor([&] { return restartDelays().size() >= 4; }));
    EXPECT_EQ((std::vector<std::string>{"0 in 00:00:00.100000", "1 in 00:00:00.600000", "0 in 00:00:00.100000",
                                        "1 in 00:00:00.600000"}),
              restartDelays());
}
#endif

TEST_F(SupervisorTest, RelaunchDelaysInRealTime) {
    installVersion("1.0.0", "exit 1", UntilEndOfInput);
    startSupervisor();
    ASSERT_TRUE(waitForStarts("service", 3));
    const std::vector<Marker> starts = markers("start", "service");
    EXPECT_GE(starts[2].nanoseconds - starts[1].nanoseconds, int64_t(5000000000));
    const std::vector<std::string> logged = restartDelays();
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ("0 in 00:00:00", logged[0]);
    EXPECT_EQ("1 in 00:00:05", logged[1]);
}

TEST_F(SupervisorTest, OnlyAWaitingStatusFromTheServiceUpgrades) {
    const fs::path root = m_root;
    auto statuses = [](const std::vector<std::string>& bodies) {
        std::string bytes;
        for (const std::string& body : bodies)
            bytes += frame(body);
        return bytes;
    };
    const std::string ignored = statuses({
        "ServiceStatus|ConnectionState:Connected,ErrorCode:Success",
        "ServiceStatus|ConnectionState:Unknown,ErrorCode:Success",
        "ServiceStatus|ConnectionState:Waiting",
        "ServiceStatus|connectionstate:waiting,ErrorCode:Success",
        "ServiceStatus-More|ConnectionState:Waiting,ErrorCode:Success",
        "Other|ConnectionState:Waiting,ErrorCode:Success",
        "Test|last ignored",
    });
    const std::string waiting = statuses({"ServiceStatus|ConnectionState:Waiting,ErrorCode:Socket"});
    const std::string service = "while [ ! -e \"$W4_TEST_ROOT/go1\" ]; do sleep 0.05; done\n"
                                "cat ignored.bin\n"
                                "while [ ! -e \"$W4_TEST_ROOT/go2\" ]; do sleep 0.05; done\n"
                                "cat waiting.bin\n" +
                                std::string(UntilEndOfInput);
    const std::string tray = "while [ ! -e \"$W4_TEST_ROOT/go1\" ]; do sleep 0.05; done\n"
                             "cat waiting.bin\n" +
                             std::string(UntilEndOfInput);
    installVersion("1.0.0", {{Service, child("service", service)},
                             {Tray, child("tray", tray)},
                             {"ignored.bin", ignored},
                             {"waiting.bin", waiting}});
    startSupervisor();
    ASSERT_TRUE(waitForStarts("service", 1));
    ASSERT_TRUE(waitForStarts("tray", 1));
    installVersion("1.2.0", UntilEndOfInput, UntilEndOfInput);

    writeFile(root / "go1", "");
    ASSERT_TRUE(waitFor([&] { return logs().find("signalMessage = last ignored") != std::string::npos; }));
    ASSERT_TRUE(waitFor([&] {
        return count(logs(), "signalName = [ServiceStatus], signalMessage = ConnectionState:Waiting,ErrorCode:Socket") == 1;
    }));
    EXPECT_EQ(1u, markers("start", "service").size());
    EXPECT_EQ(1u, markers("start", "tray").size());

    writeFile(root / "go2", "");
    ASSERT_TRUE(waitForStarts("service", 2));
    ASSERT_TRUE(waitForStarts("tray", 2));
    EXPECT_EQ("1.2.0", markers("start", "service")[1].version);
    EXPECT_EQ("1.2.0", markers("start", "tray")[1].version);
    // Both were asked to end through their input, not by the policy.
    EXPECT_EQ(1u, markers("eof", "service").size());
    EXPECT_EQ(1u, markers("eof", "tray").size());
    EXPECT_TRUE(restartDelays().empty());
}

TEST_F(SupervisorTest, UpgradeTerminatesAChildThatIgnoresEndOfInputAfterTenSeconds) {
    const std::string service = "while [ ! -e \"$W4_TEST_ROOT/go\" ]; do sleep 0.05; done\n"
                                "cat waiting.bin\n" +
                                std::string(UntilEndOfInput);
    // SIGTERM reaches its sleep too, which the shell reports on its closed
    // standard error.
    const std::string tray = "trap 'mark term; exit 0' TERM\ntrap '' PIPE\ncat\nmark eof\nwhile :; do sleep 0.1; done";
    installVersion("1.0.0", {{Service, child("service", service)},
                             {Tray, child("tray", tray)},
                             {"waiting.bin", frame("ServiceStatus|ConnectionState:Waiting,ErrorCode:Success")}});
    startSupervisor();
    ASSERT_TRUE(waitForStarts("service", 1));
    ASSERT_TRUE(waitForStarts("tray", 1));
    installVersion("1.2.0", UntilEndOfInput, UntilEndOfInput);
    writeFile(m_root / "go", "");

    ASSERT_TRUE(waitForStarts("service", 2));
    ASSERT_TRUE(waitForStarts("tray", 2));
    ASSERT_TRUE(waitFor([&] { return !markers("term", "tray").empty(); }, 5)) << readFile(m_root / "markers");
    const Marker eof = markers("eof", "tray").at(0);
    const Marker term = markers("term", "tray").at(0);
    const Marker relaunch = markers("start", "tray").at(1);
    EXPECT_GE(term.nanoseconds - eof.nanoseconds, int64_t(9500000000));
    EXPECT_GE(relaunch.nanoseconds - eof.nanoseconds, int64_t(9500000000));
    EXPECT_EQ("1.2.0", relaunch.version);
    // The service ended on its input and was relaunched without waiting.
    EXPECT_EQ(1u, markers("eof", "service").size());
    EXPECT_LT(markers("start", "service").at(1).nanoseconds, term.nanoseconds);
}

TEST_F(SupervisorTest, BadFrameLengthsAreLoggedAndTheChildRelaunched) {
    struct Case {
        uint32_t length;
        std::string dump;
    };
    const Case cases[] = {{0, "00 00 00 00"}, {67108865, "01 00 00 04"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        TearDown();
        SetUp();
        // The first start writes the bad frame and stays; later ones stay.
        const std::string service = "if [ ! -e \"$W4_TEST_ROOT/once\" ]; then touch \"$W4_TEST_ROOT/once\"; "
                                    "cat bad.bin; fi\n" +
                                    std::string(UntilEndOfInput);
        installVersion("1.0.0", {{Service, child("service", service)},
                                 {Tray, child("tray", UntilEndOfInput)},
                                 {"bad.bin", frame("abc", c.length)}});
        startSupervisor(timing("100", "60000"));
        ASSERT_TRUE(waitForStarts("service", 2));
        const pid_t first = markers("start", "service")[0].pid;
        const std::string log = logs();
        const std::string line = "Error while reading length in out-" + std::to_string(first) + "\n" + c.dump;
        EXPECT_NE(std::string::npos, log.find(line)) << line;
        EXPECT_NE(std::string::npos, log.find("Error in out-" + std::to_string(first)));
        // The child that wrote it was still running: it is terminated.
        EXPECT_TRUE(waitFor([&] { return !fs::exists("/proc/" + std::to_string(first)); }));
        EXPECT_EQ(1u, markers("start", "tray").size());
    }
}

TEST_F(SupervisorTest, ABadFrameIsLoggedByItsLengthAndFirstBytesOnly) {
    // The first start announces a 64 MiB frame, writes 100 bytes of it and
    // exits; later starts stay.
    const std::string service = "if [ ! -e \"$W4_TEST_ROOT/once\" ]; then touch \"$W4_TEST_ROOT/once\"; "
                                "cat bad.bin; exit 0; fi\n" +
                                std::string(UntilEndOfInput);
    std::string body;
    for (int i = 0; i < 100; ++i)
        body += static_cast<char>('0' + i % 10);
    installVersion("1.0.0", {{Service, child("service", service)},
                             {Tray, child("tray", UntilEndOfInput)},
                             {"bad.bin", frame(body, 64u * 1024 * 1024)}});
    startSupervisor(timing("100", "60000"));
    ASSERT_TRUE(waitForStarts("service", 2));
    const pid_t first = markers("start", "service")[0].pid;
    const std::string log = logs();
    const std::string line = "Error while reading message in out-" + std::to_string(first) +
                             ", length = 67108864, read = 100\n";
    const size_t at = log.find(line);
    ASSERT_NE(std::string::npos, at) << line;
    // The first 64 bytes in four lines of 16, then the next log line.
    const std::string dump = log.substr(at + line.size());
    const std::string firstLine = "30 31 32 33  34 35 36 37  38 39 30 31  32 33 34 35     0123456789012345\n";
    const std::string fourthLine = "38 39 30 31  32 33 34 35  36 37 38 39  30 31 32 33     8901234567890123\n";
    EXPECT_EQ(0u, dump.find(firstLine)) << dump.substr(0, 400);
    EXPECT_NE(std::string::npos, dump.find(fourthLine));
    EXPECT_EQ(std::string::npos, dump.find("34 35 36 37  38 39 30 31  32 33 34 35  36 37 38 39")) << "a fifth line";
    EXPECT_NE(std::string::npos, log.find("Error in out-" + std::to_string(first)));
    EXPECT_LT(log.size(), 1024u * 1024u);
}

TEST_F(SupervisorTest, FramesAreDeliveredWholeAndInOrder) {
    const std::string coalesced = frame("Test|one") + frame("{\"json\":true}") + frame("Test|two") +
                                  frame("Test-Sub|three");
    const std::string split = frame("Test|" + std::string(100000, 's'));
    const std::string service = "cat coalesced.bin\n"
                                "head -c 2 split.bin\nsleep 0.2\n"
                                "tail -c +3 split.bin | head -c 50000\nsleep 0.2\n"
                                "tail -c +50003 split.bin\n"
                                "cat coalesced.bin\n" +
                                std::string(UntilEndOfInput);
    installVersion("1.0.0", {{Service, child("service", service)},
                             {Tray, child("tray", UntilEndOfInput)},
                             {"coalesced.bin", coalesced},
                             {"split.bin", split}});
    startSupervisor();
    ASSERT_TRUE(waitFor([&] { return count(logs(), "signalMessage = three") == 2; }));
    const std::string log = logs();
    const std::vector<std::string> expected{"signalMessage = one", "signalMessage = two", "signalMessage = three",
                                            "signalMessage = " + std::string(100000, 's'), "signalMessage = one"};
    size_t at = 0;
    for (const std::string& text : expected) {
        at = log.find(text, at);
        ASSERT_NE(std::string::npos, at) << text.substr(0, 40);
        ++at;
    }
    EXPECT_NE(std::string::npos, log.find("signalName = [Test, Sub], signalMessage = three"));
    EXPECT_EQ(2u, count(log, "Cannot parse buffer as channel message: {\"json\":true}"));
    // Skipping a body is no failure of the child.
    EXPECT_EQ(1u, markers("start", "service").size());
    EXPECT_TRUE(restartDelays().empty());
}

// What the service writes on its standard error: an exit notice hands the
// programs over to the version it names only when that version is installed
// and can run, only when the service wrote it, and only the first notice of
// each start that is acted on counts: a refused one leaves it to a later one,
// up to 16 notices of a start. Each case ends with a notice for the running
// version, which changes nothing or is ignored, so that the test knows
// everything before it has been read; a refused notice is logged once.
TEST_F(SupervisorTest, AnExitNoticeHandsOverOnlyToAnInstalledVersionThatCanRun) {
    struct Case {
        std::string name;
        std::string serviceError;
        std::string trayError;
        bool linked;
        bool switches;
        // How many refusals the log may tell.
        size_t refusals = 1;
    };
    const std::vector<Case> cases{
        {"a notice for an installed version", frame("1.1.0"), "", false, true},
        {"text before the notice", "starting up\nversion 1.2.0\n" + frame("1.1.0"), "", false, true},
        {"text without an end of line before the notice", "starting" + frame("1.1.0"), "", false, true},
        {"a version that is not installed", frame("1.3.0"), "", false, false},
        {"a name that leads out of the bin directory", frame("../1.1.0"), "", false, false},
        {"a name with a line break", frame("1.1.0\n"), "", false, false},
        {"the running version", frame("1.2.0"), "", false, false},
        {"a version directory that is a link", frame("1.1.0"), "", true, false},
        {"a length over the limit, then text", frame("1.1.0", 100000) + "more text\n", "", false, false},
        {"a notice from the tray", "", frame("1.1.0"), false, false},
        {"a second notice", frame("1.2.0") + frame("1.1.0"), "", false, false},
        {"text that looks like a frame before the notice", std::string("dump \x01\0\0\0x", 10) + frame("1.1.0"), "", false, true},
        {"many notices of one byte", frame("1.3.0") + [] {
             std::string many;
             for (int i = 0; i < 5000; ++i)
                 many += frame("x");
             return many;
         }(), "", false, false},
        {"a refused notice, then one for an installed version", frame("1.3.0") + frame("1.1.0"), "", false, true},
        {"many refused notices, then one for an installed version", [] {
             std::string many;
             for (int i = 0; i < 5000; ++i)
                 many += frame("1.3.0");
             return many + frame("1.1.0");
         }(), "", false, false, 16},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TearDown();
        SetUp();
        installVersion("1.1.0", UntilEndOfInput, UntilEndOfInput);
        if (item.linked) {
            fs::create_directories(m_root / "elsewhere");
            fs::rename(m_bin / "1.1.0", m_root / "elsewhere" / "1.1.0");
            fs::create_symlink(m_root / "elsewhere" / "1.1.0", m_bin / "1.1.0");
        }
        installVersion("1.2.0", {{Service, child("service", "cat notice.bin >&2\ncat last.bin >&2\n" +
                                                                std::string(UntilEndOfInput))},
                                 {Tray, child("tray", "cat tray.bin >&2\n" + std::string(UntilEndOfInput))},
                                 {"notice.bin", item.serviceError},
                                 {"tray.bin", item.trayError},
                                 {"last.bin", frame("1.2.0")}});
        startSupervisor();
        if (item.switches) {
            ASSERT_TRUE(waitFor([&] { return markers("start", "service").size() >= 2; }, 60)) << logs();
            ASSERT_TRUE(waitFor([&] { return markers("start", "tray").size() >= 2; }, 60)) << logs();
            EXPECT_EQ("1.1.0", markers("start", "service")[1].version);
            EXPECT_EQ("1.1.0", markers("start", "tray")[1].version);
            // The old ones were asked to end through their input.
            EXPECT_TRUE(waitFor([&] { return markers("eof", "service").size() == 1; }, 60));
            EXPECT_TRUE(waitFor([&] { return markers("eof", "tray").size() == 1; }, 60));
        } else {
            ASSERT_TRUE(waitFor([&] { return logs().find("hands over to version 1.2.0") != std::string::npos ||
                                             logs().find("exit notices from TalvoSoftphoneService are ignored") !=
                                                 std::string::npos; }, 60))
                << logs();
            // The tray's first start, which a loaded machine may hold up
            // past the notice; then no second start of either.
            ASSERT_TRUE(waitForStarts("tray", 1, 60)) << logs();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(1u, markers("start", "service").size());
            EXPECT_EQ(1u, markers("start", "tray").size());
            EXPECT_TRUE(markers("eof", "service").empty());
        }
        EXPECT_GE(item.refusals, count(logs(), "Not switching"));
        EXPECT_GE(1u, count(logs(), "are ignored until it starts again"));
    }
}

// A child that writes much on its standard error is not held up by it: the
// supervisor reads and drops what it does not keep. One that writes there
// without end keeps the supervisor busy a small part of the time only.
TEST_F(SupervisorTest, AChildWritingMuchOnItsStandardErrorGoesOn) {
    installVersion("1.0.0", "head -c 1000000 /dev/zero | tr '\\0' x >&2\nmark wrote\n" + std::string(UntilEndOfInput),
                   "yes >&2 &\n" + std::string(UntilEndOfInput));
    const pid_t supervisor = startSupervisor();
    ASSERT_TRUE(waitForStarts("service", 1));
    EXPECT_TRUE(waitFor([&] { return !markers("wrote", "service").empty(); }, 20));
    EXPECT_EQ(1u, markers("start", "service").size());
    // Processor time in clock ticks (user and system).
    auto busy = [&] {
        const std::string stat = readFile("/proc/" + std::to_string(supervisor) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(") ") + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i >= 14)
                ticks += std::stol(field);
        }
        return ticks;
    };
    const long before = busy();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(busy() - before, ::sysconf(_SC_CLK_TCK) / 4);
}

// The tray follows the service: a tray restarted alone comes back from the
// service's version, even with a newer one installed meanwhile, and the
// service coming back from the newer version brings the tray after it.
TEST_F(SupervisorTest, TheTrayFollowsTheServiceAcrossRestarts) {
    installVersion("1.0.0", UntilEndOfInput, UntilEndOfInput);
    startSupervisor();
    ASSERT_TRUE(waitForStarts("service", 1));
    ASSERT_TRUE(waitForStarts("tray", 1));
    installVersion("1.1.0", UntilEndOfInput, UntilEndOfInput);

    // Each child is a group of its own: the script and its cat.
    ::kill(-markers("start", "tray")[0].pid, SIGKILL);
    ASSERT_TRUE(waitForStarts("tray", 2, 15)) << logs();
    EXPECT_EQ("1.0.0", markers("start", "tray")[1].version);

    ::kill(-markers("start", "service")[0].pid, SIGKILL);
    ASSERT_TRUE(waitForStarts("service", 2, 15)) << logs();
    EXPECT_EQ("1.1.0", markers("start", "service")[1].version);
    ASSERT_TRUE(waitForStarts("tray", 3, 15)) << logs();
    EXPECT_EQ("1.1.0", markers("start", "tray")[2].version);
    // The tray was moved through its input.
    EXPECT_TRUE(waitFor([&] { return markers("eof", "tray").size() == 1; }, 15));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(2u, markers("start", "service").size());
    EXPECT_EQ(3u, markers("start", "tray").size());
}

// A tray restarted alone does not follow the service into a version
// directory that has been replaced by a link meanwhile.
TEST_F(SupervisorTest, ATrayRestartedAloneLeavesAVersionDirectoryReplacedByALink) {
    installVersion("1.0.0", UntilEndOfInput, UntilEndOfInput);
    installVersion("1.1.0", UntilEndOfInput, UntilEndOfInput);
    startSupervisor();
    ASSERT_TRUE(waitForStarts("service", 1));
    ASSERT_TRUE(waitForStarts("tray", 1));
    fs::create_directories(m_root / "elsewhere");
    fs::rename(m_bin / "1.1.0", m_root / "elsewhere" / "1.1.0");
    fs::create_symlink(m_root / "elsewhere" / "1.1.0", m_bin / "1.1.0");
    ::kill(-markers("start", "tray")[0].pid, SIGKILL);
    ASSERT_TRUE(waitForStarts("tray", 2, 15)) << logs();
    EXPECT_EQ("1.0.0", markers("start", "tray")[1].version);
}

// A version whose service ends at once is set aside after three quick ends
// in a row; the log line says how it ended and shows the start of what it
// wrote, however much that was.
TEST_F(SupervisorTest, ASetAsideVersionIsLoggedWithABoundedPartOfWhatItWrote) {
    installVersion("1.1.0", UntilEndOfInput, UntilEndOfInput);
    installVersion("1.2.0", "head -c 200000 /dev/zero | tr '\\0' x >&2\nexit 3", UntilEndOfInput);
    startSupervisor(timing("0,100,100,100,100", "15000"));
    ASSERT_TRUE(waitFor([&] { return !markers("start", "service").empty() &&
                                     markers("start", "service").back().version == "1.1.0"; }, 30))
        << logs();
    const std::string log = logs();
    const size_t at = log.find("Version 1.2.0 is set aside: ");
    ASSERT_NE(std::string::npos, at) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(std::string::npos, line.find("exited with code 3; it wrote on its standard error: \"xxxx")) << line;
    EXPECT_NE(std::string::npos, line.find("xxx...\"")) << line;
    EXPECT_LT(line.size(), 3000u);
    // At least the three quick ends; none after the switch to 1.1.0.
    auto startsOfTheSetAside = [&] {
        size_t starts = 0;
        for (const Marker& marker : markers("start", "service"))
            starts += marker.version == "1.2.0";
        return starts;
    };
    const size_t starts = startsOfTheSetAside();
    EXPECT_GE(starts, 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(starts, startsOfTheSetAside());
}

// Two versions whose services hand over to each other at once: hand-overs
// soon after a start count as quick ends, so one of the versions is set
// aside after a few rounds and the programs stay with the other.
TEST_F(SupervisorTest, VersionsThatHandOverToEachOtherAtOnceStop) {
    for (const auto& version : {std::make_pair(std::string("1.1.0"), std::string("1.2.0")),
                                std::make_pair(std::string("1.2.0"), std::string("1.1.0"))})
        installVersion(version.first, {{Service, child("service", "cat notice.bin >&2\n" +
                                                                      std::string(UntilEndOfInput))},
                                       {Tray, child("tray", UntilEndOfInput)},
                                       {"notice.bin", frame(version.second)}});
    startSupervisor();
    ASSERT_TRUE(waitFor([&] { return logs().find(" is set aside: ") != std::string::npos; }, 30)) << logs();
    EXPECT_NE(std::string::npos, logs().find("was moved to another version and ")) << logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const size_t starts = markers("start", "service").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(starts, markers("start", "service").size());
}

// Quick ends of a version's service are counted: three in a row set the
// version aside, and both programs leave it for the newest version that
// still can run. A tray that ends at once is only started again: the
// service keeps running where it is, and the tray's ends are logged.
TEST_F(SupervisorTest, AVersionIsSetAsideByThreeQuickEndsOfItsServiceAndBothLeaveIt) {
    struct Case {
        std::string name;
        std::string service;
        std::string tray;
        // Whether the version is set aside; else how many times each
        // program starts from it, at least.
        bool setAside;
        size_t serviceStarts;
        size_t trayStarts;
    };
    const std::vector<Case> cases{
        {"the tray ends at once", UntilEndOfInput, endsAtOnce("tray", 1000), false, 1, 5},
        {"the service ends at once", endsAtOnce("service", 1000), UntilEndOfInput, true, 0, 0},
        {"each ends at once twice", endsAtOnce("service", 2), endsAtOnce("tray", 2), false, 3, 3},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TearDown();
        SetUp();
        installVersion("1.1.0", UntilEndOfInput, UntilEndOfInput);
        installVersion("1.2.0", item.service, item.tray);
        startSupervisor(timing("0,100,100,100,100,100,100", "15000"));
        if (!item.setAside) {
            ASSERT_TRUE(waitForStarts("service", item.serviceStarts, 15)) << logs();
            ASSERT_TRUE(waitForStarts("tray", item.trayStarts, 15)) << logs();
            EXPECT_TRUE(waitFor([&] {
                return logs().find("TalvoSoftphoneTray of version 1.2.0 ended within 5 s of its start, exited with "
                                   "code 3; it wrote on its standard error: nothing") != std::string::npos;
            }, 5)) << logs();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(std::string::npos, logs().find("is set aside")) << logs();
            // The service last started stays, still running, on its version.
            const std::vector<Marker> services = markers("start", "service");
            EXPECT_EQ(item.serviceStarts, services.size()) << logs();
            EXPECT_EQ("1.2.0", services.back().version);
            EXPECT_TRUE(W4Test::alive(services.back().pid));
            EXPECT_TRUE(markers("eof", "service").empty());
            EXPECT_EQ("1.2.0", markers("start", "tray").back().version);
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return logs().find("is set aside") != std::string::npos; }, 15)) << logs();
        EXPECT_NE(std::string::npos, logs().find("Version 1.2.0 is set aside: " + std::string(Service) + " ended"))
            << logs();
        ASSERT_TRUE(waitFor([&] { return markers("start", "service").back().version == "1.1.0" &&
                                         markers("start", "tray").back().version == "1.1.0"; }, 15))
            << logs();
        const size_t starts = markers().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        EXPECT_EQ(starts, markers().size());
    }
}

// A child that ends while others of its group hold its pipes: the group is
// ended, by SIGKILL when it ignores SIGTERM, and the child started again.
TEST_F(SupervisorTest, AChildThatEndsLeavingItsPipesHeldIsStartedAgain) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a process of its group holds them", "sleep 1000 &"},
        {"one that ignores SIGTERM holds them", "sh -c \"trap '' TERM; exec sleep 1000\" &"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.first);
        TearDown();
        SetUp();
        const fs::path left = m_root / "left";
        installVersion("1.0.0", "if [ ! -e \"$W4_TEST_ROOT/left\" ]; then " + item.second +
                                    " echo $! > \"$W4_TEST_ROOT/left\"; exit 0; fi\n" + UntilEndOfInput,
                       UntilEndOfInput);
        startSupervisor();
        ASSERT_TRUE(waitFor([&] { return readFile(left).find('\n') != std::string::npos; }, 15));
        const pid_t held = std::stoi(readFile(left));
        // Also on failure: the held process and whatever else of its group.
        struct Stop {
            pid_t group;
            ~Stop() {
                if (group > 1)
                    ::kill(-group, SIGKILL);
            }
        } stop{::getpgid(held)};
        EXPECT_TRUE(waitForStarts("service", 2, 15)) << logs();
        EXPECT_TRUE(waitFor([&] { return !W4Test::alive(held); }, 15));
    }
}

// Stopping the supervisor closes the programs' inputs and ends, within a
// bound, one that ignores its input and SIGTERM, with all of its group; the
// supervisor then ends by the signal that stopped it. A service that ends on
// its input leaves nothing of its group behind either, on a stop as on a
// hand-over to another version.
TEST_F(SupervisorTest, AStoppedSupervisorLeavesNoProgramBehind) {
    struct Case {
        std::string name;
        std::string service;
        // Whether the service leaves a process of its group, and whether it
        // hands over to version 1.0.0 before the stop.
        bool leaves;
        bool handsOver;
    };
    const std::string leaves = "sleep 1000 </dev/null >/dev/null 2>&1 &\necho $! > \"$W4_TEST_ROOT/left\"\n";
    const std::vector<Case> cases{
        {"it ignores its input and SIGTERM", "trap '' TERM\ncat\nmark eof\nwhile :; do sleep 0.1; done", false, false},
        {"it ends on its input, leaving a process of its group", leaves + UntilEndOfInput, true, false},
        {"it leaves a process of its group and hands over", leaves + "cat notice.bin >&2\n" + UntilEndOfInput, true,
         true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TearDown();
        SetUp();
        installVersion("1.0.0", UntilEndOfInput, UntilEndOfInput);
        installVersion("1.1.0", {{Service, child("service", item.service)},
                                 {Tray, child("tray", UntilEndOfInput)},
                                 {"notice.bin", frame("1.0.0")}});
        const pid_t supervisor = startSupervisor();
        ASSERT_TRUE(waitForStarts("service", 1));
        ASSERT_TRUE(waitForStarts("tray", 1));
        const pid_t service = markers("start", "service")[0].pid;
        // Also on failure: what the service left in its group.
        struct Stop {
            pid_t group;
            ~Stop() {
                if (group > 1)
                    ::kill(-group, SIGKILL);
            }
        } stop{-1};
        pid_t left = -1;
        if (item.leaves) {
            ASSERT_TRUE(waitFor([&] { return readFile(m_root / "left").find('\n') != std::string::npos; }, 15));
            left = std::stoi(readFile(m_root / "left"));
            stop.group = ::getpgid(left);
        }
        if (item.handsOver) {
            ASSERT_TRUE(waitFor([&] { return markers("start", "service").back().version == "1.0.0" &&
                                             markers("start", "tray").back().version == "1.0.0"; }, 15))
                << logs();
            EXPECT_TRUE(waitFor([&] { return !W4Test::alive(left) && ::kill(-service, 0) != 0; }, 2));
        }
        ::kill(supervisor, SIGTERM);
        int status = 0;
        ASSERT_TRUE(waitFor([&] { return ::waitpid(supervisor, &status, WNOHANG) == supervisor; }, 30));
        m_supervisors.clear();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(markers("start", "service").size(), markers("eof", "service").size());
        EXPECT_EQ(markers("start", "tray").size(), markers("eof", "tray").size());
        EXPECT_TRUE(waitFor([&] { return !W4Test::alive(service) && ::kill(-service, 0) != 0; }, 2));
        if (left != -1) {
            EXPECT_FALSE(W4Test::alive(left));
        }
    }
}

// A service that has run a while and names a set-aside version asks for it
// on purpose: the version is tried again.
TEST_F(SupervisorTest, AServiceAskingForASetAsideVersionAfterALongerRunGetsIt) {
    installVersion("1.1.0", {{Service, child("service", "sleep 6\ncat notice.bin >&2\n" + std::string(UntilEndOfInput))},
                             {Tray, child("tray", UntilEndOfInput)},
                             {"notice.bin", frame("1.2.0")}});
    installVersion("1.2.0", endsAtOnce("service", 3), UntilEndOfInput);
    startSupervisor(timing("0,100,100,100,100", "15000"));
    ASSERT_TRUE(waitFor([&] { return logs().find("Version 1.2.0 is set aside") != std::string::npos; }, 15)) << logs();
    ASSERT_TRUE(waitFor([&] { return markers("start", "service").size() >= 5; }, 15)) << logs();
    EXPECT_EQ("1.2.0", markers("start", "service")[4].version);
    EXPECT_NE(std::string::npos, logs().find("Version 1.2.0 is no longer set aside")) << logs();
}

namespace {

int64_t nowNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The "ready" event as the service writes it on its output.
std::string readyFrame() {
    return frame(R"({"event":{"data":["1.4090.0"],"name":"ready","objectId":"softphone"}})");
}

} // namespace

// A program that starts a process in a session of its own (as a tray opening
// a browser does), which keeps its standard output and error, and then ends,
// is started again soon after its end all the same; the process it left is
// not the supervisor's to end.
TEST_F(SupervisorTest, AProgramWhoseDescendantInASessionOfItsOwnKeepsItsPipesIsStartedAgain) {
    for (const std::string name : {"service", "tray"}) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        // The process writes its id once it is in a session of its own, and
        // the program ends only then.
        const std::string leaves =
            "if [ ! -e \"$W4_TEST_ROOT/left\" ]; then\n"
            "setsid -f sh -c 'echo $$ > \"$W4_TEST_ROOT/left.new\"; mv \"$W4_TEST_ROOT/left.new\" "
            "\"$W4_TEST_ROOT/left\"; exec sleep 1000'\n"
            "while [ ! -s \"$W4_TEST_ROOT/left\" ]; do sleep 0.05; done\nmark end\nexit 0\nfi\n" +
            std::string(UntilEndOfInput);
        installVersion("1.0.0", name == "service" ? leaves : UntilEndOfInput,
                       name == "tray" ? leaves : UntilEndOfInput);
        startSupervisor();
        ASSERT_TRUE(waitFor([&] { return readFile(m_root / "left").find('\n') != std::string::npos; }, 15));
        const pid_t left = std::stoi(readFile(m_root / "left"));
        struct Stop {
            pid_t pid;
            ~Stop() {
                if (pid > 1)
                    ::kill(pid, SIGKILL);
            }
        } stop{left};
        ASSERT_TRUE(waitFor([&] { return ::getsid(left) == left; }, 15));
        ASSERT_TRUE(waitFor([&] { return !markers("end", name).empty(); }, 15));
        EXPECT_TRUE(waitForStarts(name, 2, 15)) << logs();
        const std::vector<Marker> starts = markers("start", name);
        ASSERT_GE(starts.size(), 2u);
        EXPECT_LE(starts[1].nanoseconds - markers("end", name)[0].nanoseconds, 10000000000) << logs();
        EXPECT_TRUE(W4Test::alive(left));
    }
}

// A newest version set aside is left for the next one at once: with two
// broken newer versions, the working one is back well before the longer
// restart delays would have brought it (each broken version is tried three
// times, with the first delays only).
TEST_F(SupervisorTest, AfterASetAsideTheNextVersionStartsAtOnce) {
    installVersion("1.0.0", UntilEndOfInput, UntilEndOfInput);
    startSupervisor();
    ASSERT_TRUE(waitForStarts("service", 1));
    installVersion("1.1.0", "exit 3", UntilEndOfInput);
    installVersion("1.2.0", "exit 3", UntilEndOfInput);
    const pid_t working = markers("start", "service")[0].pid;
    const int64_t killed = nowNanoseconds();
    ::kill(working, SIGKILL);
    ASSERT_TRUE(waitFor([&] {
        const std::vector<Marker> starts = markers("start", "service");
        return starts.size() > 1 && starts.back().version == "1.0.0";
    }, 60)) << logs();
    EXPECT_LE(markers("start", "service").back().nanoseconds - killed, 40000000000) << logs();
    size_t first = 0;
    size_t second = 0;
    for (const Marker& start : markers("start", "service")) {
        first += start.version == "1.2.0";
        second += start.version == "1.1.0";
    }
    EXPECT_EQ(3u, first);
    EXPECT_EQ(3u, second);
    EXPECT_NE(std::string::npos, logs().find("Version 1.1.0 is set aside")) << logs();
}

// A service that never says "ready" (and ignores its closed input) is ended after the bound, each such start counts as a failed one,
// and its version is set aside for one whose service says it; that one is
// kept past the bound.
TEST_F(SupervisorTest, AServiceThatNeverSaysReadyIsReplacedByAWorkingVersion) {
    installVersion("1.0.0", {{Service, child("service", "cat ready.bin\n" + std::string(UntilEndOfInput))},
                             {Tray, child("tray", UntilEndOfInput)},
                             {"ready.bin", readyFrame()}});
    installVersion("1.1.0", "sleep 1000", UntilEndOfInput);
    auto environment = timing("0,100,100,100,100", "15000");
    environment["__W4_SUPERVISOR_TEST_READY_TIMEOUT"] = "1500";
    startSupervisor(environment);
    ASSERT_TRUE(waitFor([&] {
        const std::vector<Marker> starts = markers("start", "service");
        return !starts.empty() && starts.back().version == "1.0.0";
    }, 40)) << logs();
    std::vector<Marker> starts = markers("start", "service");
    ASSERT_EQ(4u, starts.size()) << logs();
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ("1.1.0", starts[i].version);
    const std::string log = logs();
    EXPECT_EQ(3u, count(log, "TalvoSoftphoneService of version 1.1.0 did not say it is ready within 1500 ms"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Version 1.1.0 is set aside")) << log;
    // The one that said it is ready stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(4u, markers("start", "service").size()) << logs();
    EXPECT_TRUE(W4Test::alive(starts[3].pid));
    EXPECT_TRUE(markers("eof", "service").empty());
}

// The logs of the supervisor are its user's only, whatever the umask: the
// directories it makes, one that existed open to others, and every file.
TEST_F(SupervisorTest, TheSupervisorsLogsAreClosedToOtherUsers) {
    fs::create_directories(m_root / "logs" / "TalvoSoftphoneSupervisor");
    ::chmod((m_root / "logs").c_str(), 0755);
    ::chmod((m_root / "logs" / "TalvoSoftphoneSupervisor").c_str(), 0755);
    installVersion("1.0.0", UntilEndOfInput, UntilEndOfInput);
    const mode_t saved = ::umask(0);
    const pid_t supervisor = startSupervisor();
    ::umask(saved);
    ASSERT_TRUE(waitForStarts("service", 1));
    ASSERT_TRUE(waitForStarts("tray", 1));
    ::kill(supervisor, SIGTERM);
    int status = 0;
    ASSERT_TRUE(waitFor([&] { return ::waitpid(supervisor, &status, WNOHANG) == supervisor; }, 30));
    m_supervisors.clear();
    auto mode = [](const fs::path& path) {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 07777u;
    };
    // A logs directory named by the user that existed is the user's own.
    EXPECT_EQ(0700u, mode(m_root / "logs" / "TalvoSoftphoneSupervisor"));
    const std::vector<fs::path> files = W4Test::filesIn(m_root / "logs" / "TalvoSoftphoneSupervisor");
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files)
        EXPECT_EQ(0600u, mode(file)) << file;
}

// Stopped by a signal, which then ends it, the supervisor closes its log
// first, as at any end: every record, up to its stop, is in the day's gzip
// file and no live file is left behind.
TEST_F(SupervisorTest, AStopBySignalClosesTheLogIntoTheDaysGzipFile) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TearDown();
        SetUp();
        installVersion("1.0.0", UntilEndOfInput, UntilEndOfInput);
        const pid_t supervisor = startSupervisor();
        ASSERT_TRUE(waitForStarts("service", 1));
        ASSERT_TRUE(waitForStarts("tray", 1));
        ::kill(supervisor, signal);
        int status = 0;
        ASSERT_TRUE(waitFor([&] { return ::waitpid(supervisor, &status, WNOHANG) == supervisor; }, 30));
        m_supervisors.clear();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        std::string text;
        for (const fs::path& file : W4Test::filesIn(m_root / "logs" / "TalvoSoftphoneSupervisor")) {
            EXPECT_EQ(".gz", file.extension().string()) << file;
            if (file.extension() == ".gz")
                text += W4Test::commandOutput("zcat '" + file.string() + "'");
        }
        EXPECT_NE(std::string::npos, text.find("Stopping on signal " + std::to_string(signal))) << text.size();
        EXPECT_NE(std::string::npos, text.find("supervisor has been stopped")) << text.size();
    }
}

// What a program wrote last on its standard error is logged also when it is
// shorter than a frame's length, and text holding bytes that read as a
// frame's length does not swallow the exit notice that follows it.
TEST_F(SupervisorTest, ShortLastLinesAndLengthsInTextAreReadAsText) {
    struct Case {
        std::string name;
        std::string error;
        std::string logged;
    };
    const std::vector<Case> cases{
        {"a last line of two bytes", "ok", "it wrote on its standard error: \"ok\""},
        {"a last line of three bytes with its end", "ok\n", "it wrote on its standard error: \"ok\\n\""},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TearDown();
        SetUp();
        installVersion("1.0.0", {{Service, child("service", "cat error.bin >&2\nexit 3")},
                                 {Tray, child("tray", UntilEndOfInput)},
                                 {"error.bin", item.error}});
        startSupervisor(timing("0,100,100,100,100", "15000"));
        ASSERT_TRUE(waitFor([&] { return logs().find("Version 1.0.0 is set aside") != std::string::npos; }, 15))
            << logs();
        EXPECT_NE(std::string::npos, logs().find(item.logged)) << logs();
    }
    // Lengths of 255, 1 and 4095 within or at the start of a line, then the
    // notice: the hand-over happens.
    const std::vector<std::pair<std::string, std::string>> lengths{
        {"a length of 255 within a line", std::string("dump \xff\0\0\0", 9)},
        {"a length of 1 within a line, then a letter", std::string("dump \x01\0\0\0x", 10)},
        {"a length of 4095 at the start of a line", std::string("\xff\x0f\0\0", 4)},
        {"a length of 16 at the start of a line, then digits", std::string("\x10\0\0\0", 4) + "12."},
    };
    for (const auto& item : lengths) {
        SCOPED_TRACE(item.first);
        TearDown();
        SetUp();
        installVersion("1.1.0", UntilEndOfInput, UntilEndOfInput);
        installVersion("1.2.0", {{Service, child("service", "cat notice.bin >&2\nexit 0")},
                                 {Tray, child("tray", UntilEndOfInput)},
                                 {"notice.bin", item.second + frame("1.1.0")}});
        startSupervisor();
        EXPECT_TRUE(waitFor([&] {
            const std::vector<Marker> starts = markers("start", "service");
            return starts.size() >= 2 && starts[1].version == "1.1.0";
        }, 15)) << logs();
    }
}

// A child that writes on its standard error and ends at once: each of its
// ends is logged with what it wrote, however soon after its write it ended.
TEST_F(SupervisorTest, WhatAChildWroteJustBeforeItsEndIsLoggedWithEachEnd) {
    installVersion("1.0.0", UntilEndOfInput, "echo 'no display' >&2\nexit 4");
    startSupervisor(timing("0,20,20,20,20", "15000"), true);
    const std::string ended = "TalvoSoftphoneTray of version 1.0.0 ended within ";
    const size_t wanted = 40;
    EXPECT_TRUE(waitFor([&] { return count(logs(), ended) >= wanted; }, 60)) << logs();
    const std::string log = logs();
    size_t ends = 0;
    size_t lost = 0;
    for (size_t at = log.find(ended); at != std::string::npos; at = log.find(ended, at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        ++ends;
        if (line.find("exited with code 4; it wrote on its standard error: \"no display\\n\"") == std::string::npos) {
            ++lost;
            ADD_FAILURE() << line;
        }
    }
    EXPECT_GE(ends, wanted);
    EXPECT_EQ(0u, lost) << "of " << ends;
}

// An exit notice that comes last, after more text than one read takes, from
// a service that ends right after writing it, is heard: the next start is
// from the version it names.
TEST_F(SupervisorTest, AnExitNoticeAfterLongTextFromAServiceThatEndsAtOnceIsHeard) {
    std::string text;
    for (int line = 0; line < 100; ++line)
        text += std::string(79, 'x') + "\n";
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        TearDown();
        SetUp();
        installVersion("1.1.0", UntilEndOfInput, UntilEndOfInput);
        installVersion("1.2.0", {{Service, child("service", "cat notice.bin >&2\n" + std::string(UntilEndOfInput))},
                                 {Tray, child("tray", UntilEndOfInput)},
                                 {"notice.bin", text + frame("1.1.0")}});
        startSupervisor(timing("0,3000,3000,3000,3000", "15000"), true);
        ASSERT_TRUE(waitFor([&] { return markers("start", "service").size() >= 2; }, 15)) << logs();
        EXPECT_EQ("1.1.0", markers("start", "service")[1].version) << logs();
    }
}

namespace {

// A service whose first start misbehaves as told and ignores SIGTERM, SIGHUP
// and SIGINT from then on (as the probe kit's "ignore-term" child does); every
// start first looks for a service started before it that is still there,
// and marks "overlap" when it finds one. The later starts say "ready" and
// stay until their input ends.
std::string ignoresTermOnce(const std::string& misbehaviour) {
    return "if [ ! -e \"$W4_TEST_ROOT/misbehaved\" ]; then : > \"$W4_TEST_ROOT/misbehaved\"; first=1; fi\n"
           "for p in $(awk '$1 == \"start\" && $2 == \"service\" { print $4 }' \"$W4_TEST_ROOT/markers\"); do\n"
           "  if [ \"$p\" != $$ ] && kill -0 \"$p\" 2>/dev/null; then mark overlap; fi\n"
           "done\n"
           "if [ -n \"$first\" ]; then\n"
           "  trap '' TERM HUP INT\n" +
           misbehaviour +
           "\n  mark ignoring\n"
           "  while :; do sleep 0.1; done\n"
           "fi\n"
           "cat ready.bin\n" +
           UntilEndOfInput;
}

} // namespace

// A service that ignores SIGTERM is never run beside the one that replaces
// it, whether the supervisor restarts it after its output ended, after it
// did not say "ready" in time, or moves to another version: the next one
// starts once the old one has been killed (SIGKILL after the bound) and
// reaped. The supervisor goes on meanwhile: a tray killed then is started
// again before that.
TEST_F(SupervisorTest, AServiceIgnoringSigtermNeverRunsBesideItsReplacement) {
    struct Case {
        std::string name;
        std::string misbehaviour;
        // The version the replacement starts from.
        std::string next;
    };
    const std::vector<Case> cases{
        {"its output ends", "  exec >&-", "1.0.0"},
        {"it never says ready", "  :", "1.0.0"},
        {"an exit notice moves it to another version, and its output ends with its input",
         "  cat notice.bin >&2\n  cat > /dev/null\n  exec >&-", "1.1.0"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TearDown();
        SetUp();
        for (const std::string version : {"1.0.0", "1.1.0"}) {
            if (version == "1.1.0" && item.next != "1.1.0")
                continue;
            installVersion(version, {{Service, child("service", ignoresTermOnce(item.misbehaviour))},
                                     {Tray, child("tray", UntilEndOfInput)},
                                     {"ready.bin", readyFrame()},
                                     {"notice.bin", frame("1.1.0")}});
        }
        // Time to say "ready" for the later starts of a shell script, also
        // on a loaded machine; the first start that never does waits that
        // long, plus the 3 s to its SIGKILL.
        auto environment = timing("0,100,100,100,100", "15000");
        environment["__W4_SUPERVISOR_TEST_READY_TIMEOUT"] = "6000";
        startSupervisor(environment);
        ASSERT_TRUE(waitFor([&] { return !markers("ignoring", "service").empty(); }, 30)) << logs();
        ASSERT_TRUE(waitForStarts("tray", 1, 30)) << logs();
        const pid_t old = markers("ignoring", "service")[0].pid;
        // Killed while the old service is still awaited (it ignores
        // SIGTERM for a few seconds more, at least).
        if (markers("start", "service").size() == 1)
            ::kill(markers("start", "tray")[0].pid, SIGKILL);
        ASSERT_TRUE(waitForStarts("service", 2, 30)) << logs();
        const Marker next = markers("start", "service")[1];
        EXPECT_EQ(item.next, next.version);
        EXPECT_TRUE(markers("overlap", "service").empty()) << logs();
        EXPECT_NE(std::string::npos,
                  logs().find("Process " + std::to_string(old) + " killed by signal 9 (SIGKILL)"))
            << logs();
        const std::vector<Marker> trays = markers("start", "tray");
        EXPECT_GE(trays.size(), 2u) << logs();
        if (trays.size() >= 2) {
            EXPECT_LT(trays[1].nanoseconds, next.nanoseconds);
        }
        // The wait is bounded: the replacement stays and says it is ready.
        EXPECT_TRUE(waitFor([&] { return logs().find("is ready") != std::string::npos; }, 15)) << logs();
    }
}

// A service that left its process group is out of reach of the signals to
// the group: when the supervisor stops, it is told to end by its pid all the
// same (SIGTERM, and SIGKILL after the bound when it ignores that), and the
// supervisor ends only once it is gone.
TEST_F(SupervisorTest, AServiceThatLeftItsGroupDoesNotOutliveTheSupervisor) {
    struct Case {
        std::string name;
        // What the service does on SIGTERM, in Python.
        std::string onTerm;
        bool marksTerm;
    };
    const std::vector<Case> cases{
        {"it ignores SIGTERM", "signal.SIG_IGN", false},
        {"it ends on SIGTERM", "term", true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TearDown();
        SetUp();
        // It joins the supervisor's group, reads its input to the end, then
        // closes its output and stays.
        const std::string service =
            "exec python3 -c '\n"
            "import os, signal, sys, time\n"
            "def mark(event):\n"
            "    with open(os.environ[\"W4_TEST_ROOT\"] + \"/markers\", \"a\") as markers:\n"
            "        markers.write(\"%s service %s %d %d\\n\" % (event, os.path.basename(os.getcwd()), os.getpid(),\n"
            "                                                  time.time_ns()))\n"
            "def term(number, frame):\n"
            "    mark(\"term\")\n"
            "    os._exit(0)\n"
            "signal.signal(signal.SIGTERM, " + item.onTerm + ")\n"
            "signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
            "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
            "os.setpgid(0, os.getpgid(os.getppid()))\n"
            "mark(\"left\")\n"
            "sys.stdin.buffer.read()\n"
            "os.close(1)\n"
            "os.close(2)\n"
            "while True:\n"
            "    time.sleep(0.1)\n"
            "'";
        installVersion("1.0.0", service, UntilEndOfInput);
        const pid_t supervisor = startSupervisor();
        ASSERT_TRUE(waitFor([&] { return !markers("left", "service").empty(); }, 30)) << logs();
        ASSERT_TRUE(waitForStarts("tray", 1));
        const pid_t pid = markers("left", "service")[0].pid;
        ::kill(supervisor, SIGTERM);
        int status = 0;
        ASSERT_TRUE(waitFor([&] { return ::waitpid(supervisor, &status, WNOHANG) == supervisor; }, 30));
        m_supervisors.clear();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_FALSE(W4Test::alive(pid)) << logs();
        EXPECT_EQ(item.marksTerm, !markers("term", "service").empty()) << logs();
    }
}

// The application data directory reached through a link another user
// planted is refused, and the log tells why: no lock, no version and no log
// is made where the link points.
TEST_F(SupervisorTest, AnApplicationDataDirectoryBehindAnotherUsersLinkIsRefusedAndTheLogTellsWhy) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can plant a link owned by another user";
    const fs::path shared = m_root / "shared";
    fs::create_directories(shared / "elsewhere");
    ::chmod(shared.c_str(), 01777);
    fs::create_symlink(shared / "elsewhere", shared / "data");
    ASSERT_EQ(0, ::lchown((shared / "data").c_str(), 54321, 54321));
    const pid_t supervisor = startSupervisor({{"XDG_DATA_HOME", (shared / "data").string()}});
    int status = 0;
    ASSERT_TRUE(waitFor([&] { return ::waitpid(supervisor, &status, WNOHANG) == supervisor; }, 30));
    m_supervisors.clear();
    EXPECT_NE(std::string::npos, logs().find("Unable to create \"" + (shared / "data").string() +
                                             "/Talvo/TalvoSoftphone-10.0\": Operation not permitted"))
        << logs();
    EXPECT_TRUE(fs::is_empty(shared / "elsewhere"));
}

// A restart put off until the previous run has been reaped counts its
// successful-attempt timeout from the start of its child, not from the
// moment it was put off: a child that ends before that timeout has passed
// since its own start moves the restart delays on.
TEST_F(SupervisorTest, ARestartPutOffUntilTheReapCountsItsSurvivalFromItsStart) {
    // The first run closes its output and ignores SIGTERM, so that the
    // restart waits for its SIGKILL; the next ones end 4 s after their start.
    const std::string service = "n=$(cat \"$W4_TEST_ROOT/count\" 2>/dev/null || echo 0)\n"
                                "echo $((n + 1)) > \"$W4_TEST_ROOT/count\"\n"
                                "if [ $n -eq 0 ]; then\n"
                                "  trap '' TERM HUP INT\n"
                                "  exec >&-\n"
                                "  while :; do sleep 0.1; done\n"
                                "fi\n"
                                "sleep 4\n"
                                "exit 3";
    installVersion("1.0.0", service, UntilEndOfInput);
    startSupervisor(timing("0,2000,2000,2000", "6000"));
    ASSERT_TRUE(waitFor([&] { return restartDelays().size() >= 2; }, 30)) << logs();
    const std::vector<std::string> delays = restartDelays();
    EXPECT_EQ("0 in 00:00:00", delays[0]);
    EXPECT_EQ("1 in 00:00:02", delays[1]) << logs();
}

// A stop waits for a service that ignores its input and the stop signals; the
// same signal again ends the stop at once: the service is killed with what
// else runs in its process group (by its pid when it left that group), and
// the supervisor ends by that signal once they are gone. Another stop signal
// in between lets the stop go on (the end of a session sends SIGHUP and
// SIGTERM together).
TEST_F(SupervisorTest, TheSameStopSignalAgainKillsTheProgramsAtOnce) {
    // Stays in its group, with a member of the group that ignores the
    // signals too.
    const std::string inItsGroup = "trap '' TERM HUP INT\n"
                                   "sh -c 'while :; do sleep 0.1; done' &\n"
                                   "echo $! > \"$W4_TEST_ROOT/member.new\"\n"
                                   "mv \"$W4_TEST_ROOT/member.new\" \"$W4_TEST_ROOT/member\"\n"
                                   "cat\nmark eof\nwhile :; do sleep 0.1; done";
    // Joins the supervisor's group, out of reach of signals to its own.
    const std::string leftItsGroup =
        "exec python3 -c '\n"
        "import os, signal, sys, time\n"
        "for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):\n"
        "    signal.signal(number, signal.SIG_IGN)\n"
        "os.setpgid(0, os.getpgid(os.getppid()))\n"
        "sys.stdin.buffer.read()\n"
        "with open(os.environ[\"W4_TEST_ROOT\"] + \"/markers\", \"a\") as markers:\n"
        "    markers.write(\"eof service %s %d %d\\n\" % (os.path.basename(os.getcwd()), os.getpid(), time.time_ns()))\n"
        "while True:\n"
        "    time.sleep(0.1)\n"
        "'";
    struct Case {
        std::string name;
        std::string service;
        // The signal that starts the stop and comes again; another one sent
        // in between, or 0.
        int signal;
        int between;
    };
    const std::vector<Case> cases{
        {"SIGTERM twice", inItsGroup, SIGTERM, 0},
        {"SIGINT twice", inItsGroup, SIGINT, 0},
        {"SIGHUP twice", inItsGroup, SIGHUP, 0},
        {"SIGTERM twice, the service left its group", leftItsGroup, SIGTERM, 0},
        {"SIGHUP, SIGTERM, then SIGHUP again", inItsGroup, SIGHUP, SIGTERM},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TearDown();
        SetUp();
        installVersion("1.0.0", item.service, UntilEndOfInput);
        const pid_t supervisor = startSupervisor();
        ASSERT_TRUE(waitForStarts("service", 1));
        ASSERT_TRUE(waitForStarts("tray", 1));
        const pid_t service = markers("start", "service")[0].pid;
        pid_t member = -1;
        if (item.service == inItsGroup) {
            ASSERT_TRUE(waitFor([&] { return fs::exists(m_root / "member"); }, 15));
            member = std::stoi(readFile(m_root / "member"));
        }
        // Also on failure.
        struct Stop {
            pid_t service;
            pid_t member;
            ~Stop() {
                for (pid_t pid : {service, member})
                    if (pid > 1)
                        ::kill(pid, SIGKILL);
            }
        } stop{service, member};
        ::kill(supervisor, item.signal);
        ASSERT_TRUE(waitFor([&] { return !markers("eof", "service").empty(); }, 15)) << logs();
        int status = 0;
        if (item.between != 0) {
            ::kill(supervisor, item.between);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            EXPECT_EQ(0, ::waitpid(supervisor, &status, WNOHANG)) << "a different signal ended the stop";
            EXPECT_TRUE(W4Test::alive(service));
        }
        ::kill(supervisor, item.signal);
        // The stop alone would take 13 s.
        ASSERT_TRUE(waitFor([&] { return ::waitpid(supervisor, &status, WNOHANG) == supervisor; }, 6)) << logs();
        m_supervisors.clear();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == item.signal) << status;
        EXPECT_FALSE(W4Test::alive(service)) << logs();
        if (member != -1) {
            EXPECT_FALSE(W4Test::alive(member));
        }
    }
}
