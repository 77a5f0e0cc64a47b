// Two pjsua processes with the extension layer call each other on loopback
// (no service): destroy and initialise again with audio flowing, every
// device lost mid-call, echo cancellation switched mid-call. Each scenario
// runs with the plain peer program and, when built, its AddressSanitizer
// build.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn so each peer inherits the test's environment.
extern char** environ;

namespace {

// A peer process with its standard input and output on pipes. Stopped by
// its pid when the test ends, whatever happened.
class PeerProcess {
public:
    PeerProcess(const std::string& binary, const std::vector<std::string>& args)
    {
        int in[2], out[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 actions give the child
        // its standard input and output without that flag. If either pipe fails, m_pid stays -1
        // and started() reports false.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // On a failed spawn the pipes are still set up below, so the destructor and reads work on
        // them without a child.
        if (posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The child's ends are closed here so that a read sees end of file once the child closes
        // its output or exits.
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~PeerProcess()
    {
        // Closing standard input first gives the peer its end of input. It then has 15 seconds to
        // exit before SIGKILL, and the second waitpid reaps it.
        closeInput();
        if (m_pid > 0 && wait(std::chrono::seconds(15)) == kTimedOut) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            close(m_out);
    }

    bool started() const { return m_pid > 0; }
    void closeInput()
    {
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
    }

    // One line of output, or false at its end or after the deadline.
    bool readLine(std::string& line, std::chrono::milliseconds deadline)
    {
        auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            auto newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                // Every line handed out is also kept, so assertion messages can show the peer's
                // whole output.
                m_output += line + "\n";
                return true;
            }
            // Time left until the deadline, re-read on each pass. A poll that times out or is
            // interrupted loops back here and returns false once this reaches zero.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0)
                continue;
            char chunk[512];
            ssize_t n = read(m_out, chunk, sizeof(chunk));
            // Zero means end of file. A trailing fragment without a newline stays in m_buffer and
            // is never returned.
            if (n <= 0)
                return false;
            m_buffer.append(chunk, std::size_t(n));
        }
    }

    // Reads the output to its end, then the exit status.
    int finish(std::chrono::seconds deadline)
    {
        std::string line;
        auto end = std::chrono::steady_clock::now() + deadline;
        // Drains lines until end of file or the deadline. A peer writing to a pipe nobody reads
        // could block.
        while (readLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()))) {
        }
        return wait(std::chrono::seconds(5));
    }

    const std::string& output() const { return m_output; }

    // Cannot collide with wait's other results: exit codes are 0 to 255 and signal deaths are
    // small negatives.
    static constexpr int kTimedOut = -1000;

private:
    int wait(std::chrono::seconds deadline)
    {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            // WNOHANG polling every 20 ms lets the deadline be enforced. After a reap m_pid is -1,
            // so the destructor skips waiting.
            pid_t done = waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                // A normal exit gives its code; a signal gives its negated number, e.g. SIGSEGV
                // gives -11.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            usleep(20000);
        }
        return kTimedOut;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    std::string m_output;
};

std::vector<std::string> peerPrograms()
{
    // Peer program paths come from build-time macros; the AddressSanitizer build is added only
    // when its macro is defined.
    std::vector<std::string> programs = {W4_SUA_PEER};
#ifdef W4_SUA_PEER_ASAN
    programs.push_back(W4_SUA_PEER_ASAN);
#endif
    return programs;
}

class SuaLoopback : public ::testing::TestWithParam<std::string> {
protected:
    // Runs a scenario of the calling peer against an answering peer.
    void runScenario(const std::string& scenario)
    {
        PeerProcess answerer(GetParam(), {"answer"});
        ASSERT_TRUE(answerer.started());
        std::string line;
        bool ready = false;
        while (!ready && answerer.readLine(line, std::chrono::seconds(20)))
            ready = line.rfind("READY ", 0) == 0;
        // On failure the answerer's collected output is printed.
        ASSERT_TRUE(ready) << answerer.output();
        std::string port = line.substr(6);

        PeerProcess caller(GetParam(), {scenario, port});
        ASSERT_TRUE(caller.started());
        // The caller is run to completion first. Only then is the answerer's standard input closed
        // and its exit status checked.
        int status = caller.finish(std::chrono::seconds(120));
        EXPECT_EQ(0, status) << caller.output();
        answerer.closeInput();
        EXPECT_EQ(0, answerer.finish(std::chrono::seconds(30))) << answerer.output();
    }
};

} // namespace

TEST_P(SuaLoopback, DestroyThenInitialiseTwiceWithAudioFlowing)
{
    runScenario("restart");
}

TEST_P(SuaLoopback, LosingEveryDeviceMidCallKeepsRtpFlowing)
{
    runScenario("lose-devices");
}

TEST_P(SuaLoopback, SwitchingEchoCancellationMidCallIsSafe)
{
    runScenario("toggle-ec");
}

TEST_P(SuaLoopback, AnEndWhilePjsuasThreadIsBusyStopsTheMediaAtOnceAndSendsByeLater)
{
    runScenario("busy-end");
}

TEST_P(SuaLoopback, AnEndWhoseCallEndedAndGaveItsIdToANewCallLeavesTheNewCall)
{
    runScenario("reused-id-end");
}

TEST_P(SuaLoopback, AnEndStillWaitingWhenPjsuaIsDestroyedLeavesNothingBehind)
{
    runScenario("end-waiting-at-destroy");
}

INSTANTIATE_TEST_SUITE_P(Peers, SuaLoopback, ::testing::ValuesIn(peerPrograms()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // Names each instance by whether the program path contains "asan",
                             // giving Plain or AddressSanitizer suffixes.
                             return info.param.find("asan") == std::string::npos ? std::string("Plain")
                                                                                  : std::string("AddressSanitizer");
                         });
