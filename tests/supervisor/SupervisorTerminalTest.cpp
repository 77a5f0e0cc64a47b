// The supervisor at a terminal, started as the README says: through
// scripts/start-supervisor.sh, the start of `bash scripts/run.sh
// --supervisor`, run as the foreground job of a shell with job control on a
// pseudo-terminal, with the service and the tray built here. Ctrl-C is typed
// into the terminal, so that its line discipline signals the foreground
// process group, as a person's Ctrl-C does.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include "W4Kamailio.h"
#include "W4PeerProcess.h"
#include "W4ProcessLookup.h"
#include "W4SupervisedProcesses.h"
#include "W4TestSupport.h"

namespace fs = boost::filesystem;

namespace {

using namespace std::chrono_literals;
using W4Test::Kamailio;
using W4Test::alive;
using W4Test::filesIn;
using W4Test::frame;
using W4Test::logsIn;
using W4Test::sendToService;
using W4Test::TempDir;
using W4Test::processOf;
using W4Test::waitUntil;

// A shell on a pseudo-terminal that runs one command as its foreground job:
// the job gets a process group of its own and the terminal, as an
// interactive shell does it. What the terminal shows is read as it comes.
class Terminal {
public:
    Terminal(const std::vector<std::string>& command, const std::vector<std::string>& environment) {
        // Everything the children need is made before the fork.
        std::vector<std::string> args = command;
        std::vector<std::string> env = environment;
        std::vector<char*> argv = W4Test::execVector(args);
        std::vector<char*> envp = W4Test::execVector(env);
        int jobPipe[2];
        if (::pipe2(jobPipe, O_CLOEXEC) != 0)
            return;

        m_shell = ::forkpty(&m_master, nullptr, nullptr, nullptr);
        if (m_shell == 0) {
            ::close(jobPipe[0]);
            const pid_t job = ::fork();
            if (job == 0) {
                ::setpgid(0, 0);
                sigset_t none;
                sigemptyset(&none);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                struct sigaction byDefault {};
                byDefault.sa_handler = SIG_DFL;
                for (int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGPIPE})
                    ::sigaction(signal, &byDefault, nullptr);
                ::execve(argv[0], argv.data(), envp.data());
                ::_exit(127);
            }
            ::setpgid(job, job);
            ::tcsetpgrp(0, job);
            (void)!::write(jobPipe[1], &job, sizeof job);
            ::close(jobPipe[1]);
            int status = 0;
            ::waitpid(job, &status, 0);
            // How the job ended, as the shell's own exit status.
            ::_exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
        }
        ::close(jobPipe[1]);
        if (m_shell > 0 && ::read(jobPipe[0], &m_job, sizeof m_job) != sizeof m_job)
            m_job = -1;
        ::close(jobPipe[0]);
        if (m_master >= 0)
            ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }

    ~Terminal() {
        if (m_job > 0 && m_status < 0)
            ::kill(m_job, SIGKILL);
        if (m_shell > 0 && m_status < 0) {
            ::kill(m_shell, SIGKILL);
            ::waitpid(m_shell, nullptr, 0);
        }
        if (m_master >= 0)
            ::close(m_master);
    }

    bool started() const { return m_shell > 0 && m_job > 0 && m_master >= 0; }
    pid_t job() const { return m_job; }

    // Keys as typed: the line discipline turns ^C into SIGINT for the
    // foreground process group.
    void type(const std::string& keys) { (void)!::write(m_master, keys.data(), keys.size()); }

    // What the terminal has shown so far; reading it keeps writers to the
    // terminal from blocking.
    const std::string& screen() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_master, buffer, sizeof buffer)) > 0)
            m_screen.append(buffer, static_cast<size_t>(n));
        return m_screen;
    }

    // The shell's exit status (128 + N when the job was killed by signal N),
    // or -1 while it runs.
    int status() {
        screen();
        if (m_status < 0 && m_shell > 0) {
            int status = 0;
            if (::waitpid(m_shell, &status, WNOHANG) == m_shell)
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return m_status;
    }

private:
    int m_master = -1;
    pid_t m_shell = -1;
    pid_t m_job = -1;
    int m_status = -1;
    std::string m_screen;
};

std::string request(const std::string& id, const std::string& objectId, const std::string& attrName,
                    const std::string& argsJson = std::string()) {
    return R"({"hostId":"h","id":")" + id + R"(","request":{)" + (argsJson.empty() ? "" : R"("args":)" + argsJson + ",") +
           R"("attrName":")" + attrName + R"(","objectId":")" + objectId + R"(","verb":"post"}})";
}

// The service's answers reach the supervisor, which logs each frame that is
// no channel message by its first bytes: the string answer to request id.
std::string answerIn(const std::string& supervisorLog, const std::string& id) {
    const std::string tag = R"("id":")" + id + R"(","response":")";
    const size_t at = supervisorLog.find(tag);
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + tag.size();
    const size_t end = supervisorLog.find('"', start);
    return end == std::string::npos ? std::string() : supervisorLog.substr(start, end - start);
}

} // namespace

// Ctrl-C ends the supervisor alone; the service and the tray end on their
// closed input, as when the supervisor is killed: the service deregisters its
// account and ends its log with the records of its closed input, compressed.
TEST(SupervisorAtATerminal, CtrlCEndsTheServiceThroughItsNormalShutDown) {
    TempDir dir;
    Kamailio::Options options;
    Kamailio kamailio(dir / "kamailio", options);
    ASSERT_TRUE(kamailio.started) << kamailio.log();

    const fs::path run = dir / "run";
    const fs::path product = run / "data" / "Talvo" / "TalvoSoftphone-10.0";
    const fs::path version = product / "bin" / "1.4090.0";
    const fs::path supervisorLogs = product / "logs" / "TalvoSoftphoneSupervisor";
    const fs::path serviceLogs = product / "logs" / "TalvoSoftphone";
    fs::create_directories(dir / "home");
    W4Test::writeFile(dir / "empty-trust-store.pem", "");
    Terminal terminal({"/bin/bash", std::string(W4_TEST_SOURCE_DIR) + "/scripts/start-supervisor.sh",
                       W4_TEST_BIN_DIR, run.string()},
                      {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(), "TERM=dumb",
                       "W4_SOFTPHONE_ALLOWED_DOMAINS=127.0.0.1",
                       "SSL_CERT_FILE=" + (dir / "empty-trust-store.pem").string()});
    ASSERT_TRUE(terminal.started());

    pid_t service = -1, tray = -1;
    ASSERT_TRUE(waitUntil(
        [&] {
            terminal.screen();
            service = processOf(version / "TalvoSoftphoneService");
            tray = processOf(version / "TalvoSoftphoneTray.app" / "Contents" / "MacOS" / "TalvoSoftphoneTray");
            return service > 0 && tray > 0;
        },
        30s, 100ms))
        << terminal.screen() << logsIn(supervisorLogs);
    // Whatever fails below, nothing started here outlives the test.
    struct Reaper {
        std::vector<pid_t> pids;
        ~Reaper() {
            for (pid_t pid : pids)
                if (alive(pid))
                    ::kill(pid, SIGKILL);
        }
    } reaper{{service, tray}};
    EXPECT_NE(std::string::npos, terminal.screen().find("stop it with Ctrl-C"));

    // A phone and an account, registered.
    ASSERT_TRUE(sendToService(
        service, frame(request("1", "softphone", "createPhone",
                               R"({"contextId":"c","engine":"pjsip","version":"1.4090.0"})"))));
    std::string phone;
    ASSERT_TRUE(waitUntil([&] { return !(phone = answerIn(logsIn(supervisorLogs), "1")).empty(); }, 20s))
        << logsIn(supervisorLogs);
    ASSERT_TRUE(sendToService(service, frame(request("2", phone, "account",
                                                     R"({"username":"alice","password":"secret","domain":")" +
                                                         kamailio.address() + R"(","protocol":"udp"})"))));
    std::string account;
    ASSERT_TRUE(waitUntil([&] { return !(account = answerIn(logsIn(supervisorLogs), "2")).empty(); }, 20s))
        << logsIn(supervisorLogs);
    ASSERT_TRUE(sendToService(service, frame(request("3", account, "register"))));
    ASSERT_TRUE(waitUntil(
        [&] {
            return logsIn(supervisorLogs).find(R"({"event":{"data":["registered"],"name":"stateChanged")") !=
                   std::string::npos;
        },
        20s))
        << logsIn(supervisorLogs) << kamailio.log();
    ASSERT_TRUE(kamailio.waitRegisters(1, [](const Kamailio::Register& r) { return r.expires != "0"; }));

    terminal.type("\x03");

    // The supervisor ends on the signal, and its children after it.
    EXPECT_TRUE(waitUntil([&] { return terminal.status() >= 0; }, 10s)) << terminal.screen();
    EXPECT_EQ(128 + SIGINT, terminal.status());
    EXPECT_TRUE(waitUntil([&] { return !alive(service) && !alive(tray); }, 20s));

    EXPECT_TRUE(kamailio.waitRegisters(
        1, [](const Kamailio::Register& r) { return r.user == "alice" && r.expires == "0"; }, 5s))
        << kamailio.log();
    // Every log file of the service was closed and compressed; the last
    // records of the request loop are those of its closed input.
    const std::vector<fs::path> files = filesIn(serviceLogs);
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files)
        EXPECT_EQ(".gz", file.extension().string()) << file;
    const std::string log = logsIn(serviceLogs);
    const size_t closed = log.find("Caught IO exception closed stdin");
    ASSERT_NE(std::string::npos, closed) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_NE(std::string::npos, log.rfind("Error on read: Data piece = LENGTH, expectedNB = 4, realNB = 0", closed));
    EXPECT_EQ(std::string::npos, log.find("Received new request", closed));
}
