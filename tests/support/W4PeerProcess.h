#pragma once

// A test peer run as a child process (kamailio, sipp, baresip, ...): started
// with its arguments, extra environment and working directory, its standard
// output and error in one file, stopped by its pid, also when a test fails
// (and sent SIGTERM by the kernel when the test process dies). It leads a
// session of its own: whatever of that session is left once it has ended
// (workers it forked, also ones that changed their process group or were
// left by a start that failed) is killed with it.
// Free loopback ports come from the kernel.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "W4ProcessSession.h"
#include "W4TestSupport.h"

namespace W4Test {

// Polls until the condition holds; false when the timeout passes first.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
}

namespace Detail {

inline int boundSocket(int type, uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

} // namespace Detail

// A loopback port that is free for both UDP and TCP right now (SIP peers
// listen on both); the kernel chooses it.
inline uint16_t freePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int tcp = Detail::boundSocket(SOCK_STREAM, 0);
        if (tcp < 0)
            continue;
        const uint16_t port = Detail::portOf(tcp);
        const int udp = Detail::boundSocket(SOCK_DGRAM, port);
        ::close(tcp);
        if (udp >= 0) {
            ::close(udp);
            return port;
        }
    }
    return 0;
}

// A run of count consecutive ports, each free for UDP and TCP.
inline uint16_t freePortRun(unsigned count) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const uint16_t first = freePort();
        if (first == 0 || first + count > 65535)
            continue;
        bool free = true;
        for (unsigned i = 1; i < count && free; ++i) {
            const int tcp = Detail::boundSocket(SOCK_STREAM, static_cast<uint16_t>(first + i));
            const int udp = Detail::boundSocket(SOCK_DGRAM, static_cast<uint16_t>(first + i));
            free = tcp >= 0 && udp >= 0;
            if (tcp >= 0)
                ::close(tcp);
            if (udp >= 0)
                ::close(udp);
        }
        if (free)
            return first;
    }
    return 0;
}

// Whether a TCP connection to the port of the host (an IPv4 address of
// this host, loopback unless given) is accepted.
inline bool tcpAnswers(uint16_t port, const std::string& host = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { stop(); }

    // Starts the program (looked up in PATH) with its arguments; output goes
    // to outputFile. Its standard input is /dev/null, or with withInput a
    // pipe that input() writes to. False when it could not be started.
    bool start(const std::vector<std::string>& argv, const std::string& outputFile,
               const std::string& workingDirectory = std::string(),
               const std::map<std::string, std::string>& environment = {}, bool withInput = false) {
        stop();
        m_output = outputFile;
        int pipeFds[2] = {-1, -1};
        if (withInput && ::pipe(pipeFds) != 0)
            return false;
        SessionStart session;
        const pid_t pid = ::fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            // A test that dies without its destructors takes its peer along.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::setsid();
            const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = withInput ? pipeFds[0] : ::open("/dev/null", O_RDONLY);
            if (withInput)
                ::close(pipeFds[1]);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            if (in >= 0)
                ::dup2(in, 0);
            if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0)
                ::_exit(126);
            for (const auto& entry : environment)
                ::setenv(entry.first.c_str(), entry.second.c_str(), 1);
            std::vector<char*> args;
            for (const std::string& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        if (withInput) {
            ::close(pipeFds[0]);
            m_input = pipeFds[1];
        }
        m_pid = pid;
        m_session = pid;
        // It leads its session before it is listed or stopped; one that
        // takes longer than the bound is stopped as it is all the same.
        session.started();
        return true;
    }

    // Writes to the standard input pipe of a process started withInput.
    bool input(const std::string& text) {
        return m_input >= 0 && ::write(m_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    bool running() {
        if (m_pid <= 0)
            return false;
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_pid = -1;
            m_exitStatus = status;
            endSession();
            return false;
        }
        return true;
    }

    // SIGTERM to the pid, then SIGKILL when it is still there after the
    // grace; then SIGKILL to what is left of its session, also when it had
    // ended by itself.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
        if (m_input >= 0) {
            ::close(m_input);
            m_input = -1;
        }
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            if (!waitUntil([this] { return !running(); }, grace, std::chrono::milliseconds(10))) {
                ::kill(m_pid, SIGKILL);
                int status = 0;
                ::waitpid(m_pid, &status, 0);
                m_exitStatus = status;
                m_pid = -1;
            }
        }
        endSession();
    }

    pid_t pid() const { return m_pid; }
    int exitStatus() const { return m_exitStatus; }
    std::string output() const { return readFile(m_output); }

    // Waits until the output holds the text.
    bool waitOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    std::chrono::milliseconds step = std::chrono::milliseconds(20)) const {
        return waitUntil([&] { return output().find(text) != std::string::npos; }, timeout, step);
    }

private:
    // Kills what is left of its session once it has ended, at once: while
    // any of them lives, the session's number is given to no other.
    void endSession() {
        if (m_session > 0)
            killSession(m_session);
        m_session = -1;
    }

    pid_t m_pid = -1;
    // The session it leads, until what is left of it has been killed.
    pid_t m_session = -1;
    int m_input = -1;
    int m_exitStatus = -1;
    std::string m_output;
};

} // namespace W4Test
