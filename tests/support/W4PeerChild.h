// A peer program a test starts itself (sipp, baresip, ...): its own session
// and process group, output to a log file, stopped by its pid when the test
// ends, also when the test fails, and what is left of its session with it. Free loopback ports come from the kernel.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "W4ProcessSession.h"

namespace W4Test {

// Whether a UDP and a TCP socket can both bind 127.0.0.1:port now.
inline bool loopbackPortFree(unsigned port)
{
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = ::socket(AF_INET, type, 0);
        if (fd < 0)
            return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(std::uint16_t(port));
        bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (!bound)
            return false;
    }
    return true;
}

// A port the kernel hands out for UDP that is also free for TCP.
inline unsigned freeLoopbackPort()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t length = sizeof addr;
        unsigned port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            port = ntohs(addr.sin_port);
        ::close(fd);
        if (port && loopbackPortFree(port))
            return port;
    }
    return 0;
}

// The first of `count` consecutive free ports, starting at an even port (RTP
// takes an even port and the next odd one for RTCP). Peers that take a block
// of ports for media need this; the kernel only hands out single ports.
inline unsigned freeLoopbackPortBlock(unsigned count)
{
    std::mt19937 random(std::random_device{}());
    // Below the kernel's range for ephemeral ports (32768 and up), from
    // which other programs' sockets would take a port between this pick and
    // the peer's bind.
    std::uniform_int_distribution<unsigned> pick(12000 / 2, 32000 / 2);
    for (int attempt = 0; attempt < 200; ++attempt) {
        unsigned first = pick(random) * 2;
        bool free = true;
        for (unsigned port = first; free && port < first + count; ++port)
            free = loopbackPortFree(port);
        if (free)
            return first;
    }
    return 0;
}

inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class PeerChild {
public:
    PeerChild() = default;
    PeerChild(const PeerChild&) = delete;
    PeerChild& operator=(const PeerChild&) = delete;
    ~PeerChild() { stop(); }

    // Starts the program with its arguments in `directory`, standard input
    // from /dev/null, standard output and error into `logPath`.
    bool start(const std::vector<std::string>& argv, const std::string& directory, const std::string& logPath)
    {
        stop();
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        SessionStart session;
        pid_t pid = ::fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            ::setsid();
            // Dies with the test that started it, even when that one is killed.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int in = ::open("/dev/null", O_RDONLY);
            int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in >= 0)
                ::dup2(in, 0);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            if (!directory.empty() && ::chdir(directory.c_str()) != 0)
                ::_exit(126);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        m_pid = pid;
        m_session = pid;
        m_exitCode = -1;
        // It leads its session before it is listed or stopped; one that
        // takes longer than the bound is stopped as it is all the same.
        session.started();
        return true;
    }

    pid_t pid() const { return m_pid; }
    bool running()
    {
        reap(false);
        return m_pid > 0;
    }

    // Waits for the program to end by itself; its exit code, or -1 when it
    // was still running at the deadline or died by a signal.
    int wait(std::chrono::milliseconds deadline)
    {
        waitFor([&] { return !running(); }, deadline);
        return m_pid > 0 ? -1 : m_exitCode;
    }

    // SIGTERM, then SIGKILL after two seconds; only this process (and the
    // group it leads); then SIGKILL to what is left of its session, also when
    // it had ended by itself.
    void stop()
    {
        if (running()) {
            ::kill(m_pid, SIGTERM);
            if (!waitFor([&] { return !running(); }, std::chrono::seconds(2))) {
                ::kill(-m_pid, SIGKILL);
                ::kill(m_pid, SIGKILL);
                reap(true);
            }
        }
        if (m_session > 0) {
            killSession(m_session);
            m_session = -1;
        }
    }

    int exitCode() const { return m_exitCode; }

private:
    void reap(bool block)
    {
        if (m_pid <= 0)
            return;
        int status = 0;
        pid_t done = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
        if (done == m_pid) {
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            m_pid = -1;
            // What is left of its session, at once: while any of them
            // lives, the session's number is given to no other.
            if (m_session > 0)
                killSession(m_session);
            m_session = -1;
        }
    }

    pid_t m_pid = -1;
    // The session it leads, until what is left of it has been killed.
    pid_t m_session = -1;
    int m_exitCode = -1;
};

} // namespace W4Test
