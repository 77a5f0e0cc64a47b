#pragma once

// A program run in a pseudo-terminal of its own, as a person runs it in a
// terminal window: what it prints is collected, text typed goes to its
// input, and Ctrl-C ("\x03") reaches its foreground process group as SIGINT.
// It leads a session of its own, is sent SIGTERM by the kernel when the test
// process dies, and is stopped by its pid, also when the test fails.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "W4PeerProcess.h"

namespace W4Test {

class TerminalProcess {
public:
    TerminalProcess() = default;
    TerminalProcess(const TerminalProcess&) = delete;
    TerminalProcess& operator=(const TerminalProcess&) = delete;
    ~TerminalProcess() { stop(); }

    // Starts the program (looked up in PATH) with the terminal as its
    // standard input, output and error. False when it could not be started.
    bool start(const std::vector<std::string>& argv, const std::string& workingDirectory = std::string(),
               const std::map<std::string, std::string>& environment = {}) {
        stop();
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0)
            return false;
        if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            ::close(master);
            return false;
        }
        const char* name = ::ptsname(master);
        if (!name) {
            ::close(master);
            return false;
        }
        const std::string slaveName = name;
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 200;
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(master);
            return false;
        }
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::setsid();
            const int slave = ::open(slaveName.c_str(), O_RDWR);
            if (slave < 0)
                ::_exit(126);
            ::ioctl(slave, TIOCSCTTY, 0);
            ::ioctl(slave, TIOCSWINSZ, &size);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            if (slave > 2)
                ::close(slave);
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
        m_master = master;
        m_pid = pid;
        m_stopReading = false;
        // Read all the time: a program whose terminal is not read blocks once
        // the terminal's buffer is full.
        m_reader = std::thread([this] { read(); });
        return true;
    }

    // Writes the text to the terminal, as if typed.
    bool type(const std::string& text) {
        return m_master >= 0 && ::write(m_master, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Everything the program has printed so far.
    std::string output() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_output;
    }

    bool waitOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return waitUntil([&] { return output().find(text) != std::string::npos; }, timeout);
    }

    bool running() {
        if (m_pid <= 0)
            return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_exitStatus = status;
            return false;
        }
        return true;
    }

    // Waits up to the timeout for the program to end by itself.
    bool waitExit(std::chrono::milliseconds timeout) {
        return waitUntil([this] { return !running(); }, timeout, std::chrono::milliseconds(10));
    }

    // SIGTERM to the pid, then SIGKILL when it is still there after the grace.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            if (!waitExit(grace)) {
                ::kill(m_pid, SIGKILL);
                int status = 0;
                ::waitpid(m_pid, &status, 0);
                m_exitStatus = status;
                m_pid = -1;
            }
        }
        m_stopReading = true;
        if (m_reader.joinable())
            m_reader.join();
        if (m_master >= 0) {
            ::close(m_master);
            m_master = -1;
        }
    }

    pid_t pid() const { return m_pid; }
    int exitStatus() const { return m_exitStatus; }

private:
    void read() {
        char buffer[4096];
        while (!m_stopReading) {
            pollfd waiting{m_master, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0) {
                // EIO once no process holds the terminal any more.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_output.append(buffer, static_cast<size_t>(n));
        }
    }

    pid_t m_pid = -1;
    int m_master = -1;
    int m_exitStatus = -1;
    std::atomic<bool> m_stopReading{false};
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::string m_output;
};

} // namespace W4Test
