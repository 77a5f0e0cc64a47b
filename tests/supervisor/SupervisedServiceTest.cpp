// The real service under the real supervisor, with several versions
// installed: the versions are made of the programs built here (hard links),
// with their listing written by unzip, as an install leaves them. What the
// supervisor runs is read from /proc: the path each process was started from.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "W4PeerProcess.h"
#include "W4SupervisedProcesses.h"
#include "W4TestSupport.h"

namespace fs = boost::filesystem;

namespace {

using namespace std::chrono_literals;
using W4Test::frame;
using W4Test::logsIn;
using W4Test::processesUnder;
using W4Test::TempDir;
using W4Test::waitUntil;

const char Service[] = "TalvoSoftphoneService";
const char Tray[] = "TalvoSoftphoneTray.app/Contents/MacOS/TalvoSoftphoneTray";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class SupervisedServiceTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path().empty());
        m_data = m_dir / "data";
        m_bin = m_data / "Talvo" / "TalvoSoftphone-10.0" / "bin";
        fs::create_directories(m_bin);
        fs::create_directories(m_dir / "work");
        fs::create_directories(m_dir / "home");
    }

    void TearDown() override {
        if (m_supervisor > 0) {
            ::kill(m_supervisor, SIGKILL);
            ::waitpid(m_supervisor, nullptr, 0);
        }
        // The service and the tray end on their closed input; whatever is
        // left of this test's programs after that is ended here.
        waitUntil([&] { return processesUnder(m_dir.path()).empty(); }, 15s, 100ms);
        for (const auto& process : processesUnder(m_dir.path()))
            ::kill(process.first, SIGKILL);
    }

    // A version directory as an install leaves it, made in place (or under
    // elsewhere when given): the service is the one built here unless a
    // script is given, the tray always is. Programs are hard links, so a
    // script replaces the service when its mode is to be changed.
    fs::path installVersion(const std::string& version, const std::string& serviceScript = std::string(),
                            const fs::path& elsewhere = fs::path(), bool withTray = true) {
        const fs::path staging = m_dir / ("staging-" + version);
        fs::create_directories(staging);
        if (withTray)
            fs::create_directories(staging / fs::path(Tray).parent_path());
        if (serviceScript.empty()) {
            fs::create_hard_link(fs::path(W4_TEST_BIN_DIR) / Service, staging / Service);
        } else {
            W4Test::writeFile(staging / Service, serviceScript);
            ::chmod((staging / Service).c_str(), 0755);
        }
        if (withTray)
            fs::create_hard_link(fs::path(W4_TEST_BIN_DIR) / "TalvoSoftphoneTray", staging / Tray);
        const fs::path package = m_dir / (version + ".zip");
        run("cd '" + staging.string() + "' && zip -0 -qr '" + package.string() + "' .");
        run("unzip -l '" + package.string() + "' > '" + (staging / "filelist.txt").string() + "'");
        fs::remove(package);
        const fs::path target = (elsewhere.empty() ? m_bin : elsewhere) / version;
        fs::create_directories(target.parent_path());
        fs::rename(staging, target);
        return target;
    }

    void run(const std::string& command) { ASSERT_EQ(0, std::system(command.c_str())) << command; }

    // The logs go to logs/ unless the default place is asked for; umask, when
    // given, is the supervisor's.
    void startSupervisor(const std::vector<std::string>& extra = {}, bool defaultLogs = false, int umask = -1) {
        std::vector<std::string> environment{
            "HOME=" + (m_dir / "home").string(),
            "XDG_DATA_HOME=" + m_data.string(),
            "PATH=/usr/bin:/bin",
        };
        if (!defaultLogs)
            environment.push_back("W4_SOFTPHONE_LOG_DIR=" + (m_dir / "logs").string());
        environment.insert(environment.end(), extra.begin(), extra.end());
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(&entry[0]);
        envp.push_back(nullptr);
        const std::string program = std::string(W4_TEST_BIN_DIR) + "/TalvoSoftphoneSupervisor";
        const std::string work = (m_dir / "work").string();
        m_supervisor = ::fork();
        if (m_supervisor == 0) {
            if (umask >= 0)
                ::umask(static_cast<mode_t>(umask));
            if (::chdir(work.c_str()) != 0)
                ::_exit(126);
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
    }

    // The pid of the live process started from that version's program, or -1.
    pid_t runningFrom(const std::string& version, const std::string& program = Service) const {
        for (const auto& process : processesUnder(m_dir.path()))
            if (process.second == m_bin / version / program)
                return process.first;
        return -1;
    }

    std::string supervisorLog() const { return logsIn(m_dir / "logs" / "TalvoSoftphoneSupervisor"); }

    bool switchTo(pid_t service, const std::string& version) {
        return W4Test::sendToService(service, frame(R"({"hostId":"h","id":"switch-)" + version +
                                          R"(","request":{"args":")" + version +
                                          R"(","attrName":"switchTo","objectId":"softphone","verb":"post"}})"));
    }

    TempDir m_dir;
    // The user's application data (XDG_DATA_HOME) and the bin directory in it.
    fs::path m_data;
    fs::path m_bin;
    pid_t m_supervisor = -1;
};

// The service's switchTo hands over to the version it names, forward and back:
// the old service ends through its normal shut-down (code 0), and the new one
// and the tray run from the named version.
TEST_F(SupervisedServiceTest, SwitchToHandsOverToTheNamedVersion) {
    installVersion("1.4090.0");
    startSupervisor();
    pid_t service = -1;
    ASSERT_TRUE(waitUntil([&] { return (service = runningFrom("1.4090.0")) > 0; }, 30s, 100ms)) << supervisorLog();
    installVersion("1.4091.0");

    for (const std::string version : {"1.4091.0", "1.4090.0"}) {
        SCOPED_TRACE(version);
        ASSERT_TRUE(switchTo(service, version));
        const pid_t old = service;
        ASSERT_TRUE(waitUntil([&] { return (service = runningFrom(version)) > 0; }, 15s, 100ms)) << supervisorLog();
        EXPECT_TRUE(waitUntil([&] { return runningFrom(version, Tray) > 0; }, 15s, 100ms)) << supervisorLog();
        EXPECT_TRUE(waitUntil(
            [&] { return supervisorLog().find("Process " + std::to_string(old) + " exited with code 0") !=
                         std::string::npos; },
            15s, 100ms))
            << supervisorLog();
        EXPECT_EQ(2u, processesUnder(m_dir.path()).size());
    }
}

// A newest version whose service ends at once is set aside, with how it ended
// and what it wrote, and the newest version that still runs takes over.
TEST_F(SupervisedServiceTest, ANewestVersionWhoseServiceEndsAtOnceIsSetAside) {
    installVersion("1.4090.0");
    installVersion("1.4091.0");
    startSupervisor({"__W4_SUPERVISOR_TEST_RESTART_INTERVALS=0,500,500,500,500"});
    pid_t service = -1;
    ASSERT_TRUE(waitUntil([&] { return (service = runningFrom("1.4091.0")) > 0; }, 30s, 100ms)) << supervisorLog();
    installVersion("1.4092.0", "#!/bin/sh\necho 'cannot load the codec library' >&2\nexit 1\n");
    ::kill(service, SIGKILL);

    ASSERT_TRUE(waitUntil(
        [&] {
            const pid_t relaunched = runningFrom("1.4091.0");
            return relaunched > 0 && relaunched != service;
        },
        60s, 100ms))
        << supervisorLog();
    const std::string log = supervisorLog();
    EXPECT_NE(std::string::npos, log.find("Version 1.4092.0 is set aside")) << log;
    EXPECT_NE(std::string::npos, log.find("exited with code 1; it wrote on its standard error: \"cannot load the "
                                          "codec library\\n\""))
        << log;
    // It stays aside: no further start of it.
    const std::string started = "Opening pipe: " + (m_bin / "1.4092.0" / Service).string();
    const size_t starts = count(log, started);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(starts, count(supervisorLog(), started));
}

// A newest version that the installer would not leave in place is never
// started; the older valid one is.
TEST_F(SupervisedServiceTest, AVersionThatCannotRunIsNeverLaunched) {
    const std::vector<std::pair<std::string, std::function<void(SupervisedServiceTest&)>>> cases{
        {"service not executable",
         [](SupervisedServiceTest& test) {
             const fs::path dir = test.installVersion("1.4091.0", "#!/bin/sh\nexec cat\n");
             ::chmod((dir / Service).c_str(), 0644);
         }},
        {"version directory is a link",
         [](SupervisedServiceTest& test) {
             const fs::path dir = test.installVersion("1.4091.0", std::string(), test.m_dir / "elsewhere");
             fs::create_symlink(dir, test.m_bin / "1.4091.0");
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.first);
        SetUp();
        installVersion("1.4090.0");
        item.second(*this);
        startSupervisor();
        EXPECT_TRUE(waitUntil([&] { return runningFrom("1.4090.0") > 0; }, 15s, 100ms)) << supervisorLog();
        EXPECT_TRUE(waitUntil([&] { return runningFrom("1.4090.0", Tray) > 0; }, 15s, 100ms)) << supervisorLog();
        EXPECT_EQ(std::string::npos, supervisorLog().find("Opening pipe: " + (m_bin / "1.4091.0").string()))
            << supervisorLog();
        EXPECT_EQ(2u, processesUnder(m_dir.path()).size());
        TearDown();
        m_supervisor = -1;
        fs::remove_all(m_dir.path() / "data");
        fs::remove_all(m_dir.path() / "elsewhere");
        fs::remove_all(m_dir.path() / "logs");
    }
}

// A service killed with SIGKILL comes back from the newest of two versions.
TEST_F(SupervisedServiceTest, AKilledServiceComesBackFromTheNewestVersion) {
    installVersion("1.4090.0");
    installVersion("1.4091.0");
    startSupervisor();
    pid_t service = -1;
    ASSERT_TRUE(waitUntil([&] { return (service = runningFrom("1.4091.0")) > 0; }, 30s, 100ms)) << supervisorLog();
    ::kill(service, SIGKILL);
    EXPECT_TRUE(waitUntil(
        [&] {
            const pid_t relaunched = runningFrom("1.4091.0");
            return relaunched > 0 && relaunched != service;
        },
        15s, 100ms))
        << supervisorLog();
    EXPECT_EQ(-1, runningFrom("1.4090.0"));
}

// switchTo answers false for a version the supervisor would not start (one
// without a tray, a link, one whose service cannot be run), and nothing
// changes; a later switchTo to a version that can run still hands over.
TEST_F(SupervisedServiceTest, SwitchToRefusesAVersionTheSupervisorWouldNotStart) {
    installVersion("1.4089.0");
    installVersion("1.4090.0");
    installVersion("1.4091.0", std::string(), fs::path(), false);
    fs::create_symlink(installVersion("1.4092.0", std::string(), m_dir / "elsewhere"), m_bin / "1.4092.0");
    ::chmod((installVersion("1.4093.0", "#!/bin/sh\nexec cat\n") / Service).c_str(), 0644);
    startSupervisor();
    pid_t service = -1;
    ASSERT_TRUE(waitUntil([&] { return (service = runningFrom("1.4090.0")) > 0; }, 30s, 100ms)) << supervisorLog();
    for (const std::string version : {"1.4091.0", "1.4092.0", "1.4093.0"}) {
        SCOPED_TRACE(version);
        ASSERT_TRUE(switchTo(service, version));
        // The answer reaches the supervisor, which logs it as a frame it
        // does not read.
        EXPECT_TRUE(waitUntil(
            [&] {
                return supervisorLog().find(R"("id":"switch-)" + version + R"(","response":false})") !=
                       std::string::npos;
            },
            15s, 100ms))
            << supervisorLog();
    }
    EXPECT_EQ(service, runningFrom("1.4090.0"));
    ASSERT_TRUE(switchTo(service, "1.4089.0"));
    EXPECT_TRUE(waitUntil([&] { return runningFrom("1.4089.0") > 0; }, 15s, 100ms)) << supervisorLog();
    EXPECT_TRUE(waitUntil([&] { return runningFrom("1.4089.0", Tray) > 0; }, 15s, 100ms)) << supervisorLog();
    EXPECT_EQ(std::string::npos, supervisorLog().find("Not switching")) << supervisorLog();
}

// The service cannot know which versions the supervisor has set aside: a
// switchTo to one, written soon after the service's start, answers true and
// is refused by the supervisor. That refusal does not use up the start's
// notice: a later switchTo to a version that can run still hands over. A
// notice that comes later than a quick end is taken as asked for on purpose
// (the broken version is tried again and set aside anew): then the next start
// of the working version tries again.
TEST_F(SupervisedServiceTest, ARefusedSwitchToLeavesTheHandOverToALaterOne) {
    installVersion("1.4089.0");
    installVersion("1.4090.0");
    installVersion("1.4092.0", "#!/bin/sh\nexit 1\n");
    startSupervisor({"__W4_SUPERVISOR_TEST_RESTART_INTERVALS=0,200,200,200,200"});
    const std::string refused = "Not switching to 1.4092.0: it is set aside";
    const std::string onPurpose = "Version 1.4092.0 is no longer set aside";
    pid_t service = -1;
    bool wasRefused = false;
    for (int attempt = 0; attempt < 4 && !wasRefused; ++attempt) {
        const pid_t previous = service;
        ASSERT_TRUE(waitUntil(
            [&] {
                service = runningFrom("1.4090.0");
                return service > 0 && service != previous;
            },
            60s, 20ms))
            << supervisorLog();
        const size_t refusals = count(supervisorLog(), refused);
        const size_t takenBack = count(supervisorLog(), onPurpose);
        ASSERT_TRUE(switchTo(service, "1.4092.0"));
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::string log = supervisorLog();
                return count(log, refused) > refusals || count(log, onPurpose) > takenBack;
            },
            30s, 100ms))
            << supervisorLog();
        wasRefused = count(supervisorLog(), refused) > refusals;
    }
    ASSERT_TRUE(wasRefused) << supervisorLog();
    EXPECT_EQ(service, runningFrom("1.4090.0"));
    ASSERT_TRUE(switchTo(service, "1.4089.0"));
    EXPECT_TRUE(waitUntil([&] { return runningFrom("1.4089.0") > 0; }, 15s, 100ms)) << supervisorLog();
    EXPECT_TRUE(waitUntil([&] { return runningFrom("1.4089.0", Tray) > 0; }, 15s, 100ms)) << supervisorLog();
    EXPECT_EQ(std::string::npos, supervisorLog().find("exit notices from TalvoSoftphoneService are ignored"))
        << supervisorLog();
}

// The logs of the service and of the supervisor, at their default place,
// are their user's only whatever the umask: the directories 0700, every
// file 0600, also the compressed one the service leaves at its end. The
// supervisor sees the service's "ready".
TEST_F(SupervisedServiceTest, TheLogsAreClosedToOtherUsers) {
    installVersion("1.4090.0");
    startSupervisor({}, true, 0);
    ASSERT_TRUE(waitUntil([&] { return runningFrom("1.4090.0") > 0; }, 30s, 100ms));
    const fs::path logs = m_dir / "data" / "Talvo" / "TalvoSoftphone-10.0" / "logs";
    EXPECT_TRUE(waitUntil([&] { return logsIn(logs / "TalvoSoftphoneSupervisor").find(
                                           "TalvoSoftphoneService of version 1.4090.0 is ready") != std::string::npos; },
                          30s, 100ms))
        << logsIn(logs / "TalvoSoftphoneSupervisor");
    ::kill(m_supervisor, SIGTERM);
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return ::waitpid(m_supervisor, &status, WNOHANG) == m_supervisor; }, 30s, 100ms));
    m_supervisor = -1;
    auto mode = [](const fs::path& path) {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 07777u;
    };
    EXPECT_EQ(0700u, mode(logs));
    size_t files = 0;
    for (const std::string name : {"TalvoSoftphone", "TalvoSoftphoneSupervisor"}) {
        EXPECT_EQ(0700u, mode(logs / name)) << name;
        for (const fs::path& file : W4Test::filesIn(logs / name)) {
            EXPECT_EQ(0600u, mode(file)) << file;
            ++files;
        }
    }
    EXPECT_GE(files, 2u);
}

// Every directory that the supervisor and the service make for their own
// files is their user's only, also with umask 000: the application data
// directories above the bin directory and the version installed from the
// package, the directories above the logs directory and the logs
// directories. One that existed is left as it is.
TEST_F(SupervisedServiceTest, TheDirectoriesTheProgramsMakeAreClosedToOthersWhateverTheUmask) {
    // The package the supervisor installs when it finds no version.
    const fs::path staging = installVersion("1.4090.0", std::string(), m_dir / "staging");
    run("cd '" + staging.string() + "' && rm filelist.txt && zip -0 -qr '" +
        (m_dir / "work" / "TalvoSoftphone-Mac.zip").string() + "' .");
    m_data = m_dir / "fresh" / "data";
    m_bin = m_data / "Talvo" / "TalvoSoftphone-10.0" / "bin";
    const fs::path existing = m_dir / "existing";
    fs::create_directories(existing);
    ::chmod(existing.c_str(), 0755);
    const fs::path logs = existing / "made" / "by" / "them" / "logs";
    startSupervisor({"W4_SOFTPHONE_LOG_DIR=" + logs.string()}, true, 0);
    ASSERT_TRUE(waitUntil([&] { return runningFrom("1.4090.0") > 0; }, 30s, 100ms))
        << logsIn(logs / "TalvoSoftphoneSupervisor");
    EXPECT_TRUE(waitUntil([&] { return logsIn(logs / "TalvoSoftphoneSupervisor").find(
                                           "TalvoSoftphoneService of version 1.4090.0 is ready") != std::string::npos; },
                          30s, 100ms))
        << logsIn(logs / "TalvoSoftphoneSupervisor");
    auto mode = [](const fs::path& path) {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 07777u;
    };
    std::vector<fs::path> made{m_dir / "fresh", m_bin / "1.4090.0", logs / "TalvoSoftphone",
                               logs / "TalvoSoftphoneSupervisor"};
    for (fs::path directory = m_bin; directory != m_dir / "fresh"; directory = directory.parent_path())
        made.push_back(directory);
    for (fs::path directory = logs; directory != existing; directory = directory.parent_path())
        made.push_back(directory);
    for (const fs::path& directory : made)
        EXPECT_EQ(0700u, mode(directory)) << directory;
    EXPECT_EQ(0755u, mode(existing));
}

// The session directories that killed starts of the service leave in its
// version directory (the certificate file, written here by a download) are
// removed at the next start: only those whose owner has ended (its lock,
// "session.lock", is free) that hold the certificate file and nothing else,
// never through a link, never one that
// holds anything else, never an empty one (it may be the user's). A service
// that ends cleanly removes its own.
TEST_F(SupervisedServiceTest, KilledStartsLeaveNoGrowingSetOfSessionDirectories) {
    const fs::path version = installVersion("1.4090.0");
    // Ids of processes that have ended.
    std::vector<pid_t> ended;
    for (int i = 0; i < 4; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        ended.push_back(pid);
    }
    const fs::path left = version / std::to_string(ended[0]);
    const fs::path kept = version / std::to_string(ended[1]);
    const fs::path empty = version / std::to_string(ended[3]);
    const fs::path target = m_dir / "target";
    for (const fs::path& directory : {left, kept, target, empty})
        fs::create_directories(directory);
    W4Test::writeFile(left / "calist.cert", std::string(4096, 'c'));
    W4Test::writeFile(left / "session.lock", "");
    W4Test::writeFile(kept / "calist.cert", "c");
    W4Test::writeFile(kept / "session.lock", "");
    W4Test::writeFile(kept / "notes.txt", "mine");
    W4Test::writeFile(target / "calist.cert", "c");
    W4Test::writeFile(target / "session.lock", "");
    fs::create_directory_symlink(target, version / std::to_string(ended[2]));
    ASSERT_TRUE(fs::exists(left / "calist.cert"));

    startSupervisor({"__W4_SUPERVISOR_TEST_RESTART_INTERVALS=0,200,200,200,200"});
    const std::string ready = "TalvoSoftphoneService of version 1.4090.0 is ready";
    pid_t service = -1;
    for (int start = 0; start < 6; ++start) {
        const pid_t previous = service;
        ASSERT_TRUE(waitUntil([&] { service = runningFrom("1.4090.0"); return service > 0 && service != previous; },
                              30s, 100ms))
            << supervisorLog();
        ASSERT_TRUE(waitUntil([&] { return count(supervisorLog(), ready) > static_cast<size_t>(start); }, 30s,
                              100ms))
            << supervisorLog();
        // A transfer that fails at once still writes the certificate file.
        ASSERT_TRUE(W4Test::sendToService(
            service, frame(R"({"hostId":"h","id":"d","request":{"args":{"url":"https://127.0.0.1:1/p.zip",)"
                           R"("version":"1.4099.0"},"attrName":"download","objectId":"softphone","verb":"post"}})")));
        ASSERT_TRUE(waitUntil([&] { return fs::exists(version / std::to_string(service) / "calist.cert"); }, 30s,
                              100ms))
            << supervisorLog();
        if (start < 5)
            ::kill(service, SIGKILL);
    }
    // The last one ends cleanly with the supervisor.
    ::kill(m_supervisor, SIGTERM);
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return ::waitpid(m_supervisor, &status, WNOHANG) == m_supervisor; }, 30s, 100ms));
    m_supervisor = -1;
    ASSERT_TRUE(waitUntil([&] { return processesUnder(m_dir.path()).empty(); }, 30s, 100ms));
    std::vector<std::string> sessions;
    for (const fs::path& entry : W4Test::filesIn(version)) {
        const std::string name = entry.filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos)
            sessions.push_back(name);
    }
    std::vector<std::string> expected{std::to_string(ended[1]), std::to_string(ended[2]),
                                      std::to_string(ended[3])};
    std::sort(expected.begin(), expected.end());
    std::sort(sessions.begin(), sessions.end());
    EXPECT_EQ(expected, sessions);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(kept / "calist.cert"));
    EXPECT_TRUE(fs::exists(target / "calist.cert"));
    EXPECT_TRUE(fs::is_symlink(version / std::to_string(ended[2])));
    EXPECT_TRUE(fs::is_directory(empty));
}

} // namespace
