/*
 * Forks and executes a program with three pipes and keeps the parent's ends: frames go out through
 * send(), and every read of the program's output or error goes through fill(), which adds at most
 * one chunk per call to that stream's buffer. receiveFrom() cuts length-prefixed frames from the
 * buffer, while the read methods hand over raw bytes. wait() reaps the child and caches its
 * status, after which pid() is -1 and kill() does nothing; the destructor closes the input, kills
 * a program still running and waits up to 5 s for it.
 */
#include "W4ServiceClient.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace W4 {
namespace Tools {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left before the deadline, for poll(); never negative, so a passed deadline makes
// poll return at once.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Resets fd to -1, so a second close, as closeInput() and the destructor may both do, does
// nothing.
void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

ServiceClient::~ServiceClient() {
    closeInput();
    // A zero timeout only checks once whether the program has already ended.
    if (m_pid > 0 && wait(std::chrono::milliseconds(0)) == -1) {
        kill(SIGKILL);
        wait(std::chrono::milliseconds(5000));
    }
    closeFd(m_output.fd);
    closeFd(m_error.fd);
}

bool ServiceClient::start(const std::string& program, const std::map<std::string, std::string>& environment,
                          const std::string& workingDir, const std::vector<std::string>& arguments) {
    // With SIGPIPE ignored, writing to a program that closed its input fails with an error, which
    // sendRaw() answers as false, instead of ending this process.
    std::signal(SIGPIPE, SIG_IGN);
    m_startError.clear();
    int in[2], out[2], err[2], exec[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program; dup2 onto 0, 1 and 2 makes copies
    // without that flag, so only those survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(exec, O_CLOEXEC) != 0) {
        m_startError = std::strerror(errno);
        return false;
    }
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    pid_t pid = ::fork();
    if (pid < 0) {
        m_startError = std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        if (m_ownProcessGroup)
            ::setpgid(0, 0);
        ::close(exec[0]);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (const auto& entry : environment) {
            if (entry.second.empty())
                ::unsetenv(entry.first.c_str());
            else
                ::setenv(entry.first.c_str(), entry.second.c_str(), 1);
        }
        // The parent learns why the program did not start from the errno
        // written on exec[1], which an exec that succeeds closes unwritten.
        auto fail = [&exec](int code) {
            const int number = errno;
            ssize_t ignored = ::write(exec[1], &number, sizeof number);
            (void)ignored;
            ::_exit(code);
        };
        if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0)
            fail(126);
        // execv takes non-const char pointers, so they point into the child's own copies in
        // argvText, which live until the exec.
        std::vector<char*> argv;
        for (std::string& text : argvText)
            argv.push_back(&text[0]);
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        fail(127);
    }
    // Set on both sides, so that the group exists whichever runs first.
    if (m_ownProcessGroup)
        ::setpgid(pid, pid);
    ::close(exec[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    int number = 0;
    ssize_t n;
    do
        n = ::read(exec[0], &number, sizeof number);
    while (n < 0 && errno == EINTR);
    ::close(exec[0]);
    // Exactly four bytes mean the child wrote an errno; a read of zero means the exec closed the
    // pipe, so the program is running. A child that failed is reaped here.
    if (n == static_cast<ssize_t>(sizeof number)) {
        m_startError = std::strerror(number);
        int ignored;
        ::waitpid(pid, &ignored, 0);
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return false;
    }
    m_pid = pid;
    m_input = in[1];
    m_output.fd = out[0];
    m_error.fd = err[0];
    return true;
}

bool ServiceClient::sendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Writes may be partial, so the loop resumes at done; a zero or failed write, such as on a
        // closed pipe, answers false.
        ssize_t n = ::write(m_input, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ServiceClient::send(const std::string& text) {
    // The length is written in host byte order ahead of the text, and both go through one sendRaw,
    // which finishes any partial write.
    uint32_t length = static_cast<uint32_t>(text.size());
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    return sendRaw(frame + text);
}

void ServiceClient::closeInput() {
    closeFd(m_input);
}

void ServiceClient::closeOutput() {
    closeFd(m_output.fd);
    m_output.ended = true;
}

std::string ServiceClient::readErrorSome(std::chrono::milliseconds timeout) {
    fill(m_error, Clock::now() + timeout);
    std::string text;
    text.swap(m_error.buffer);
    return text;
}

std::string ServiceClient::readOutputSome(std::chrono::milliseconds timeout) {
    fill(m_output, Clock::now() + timeout);
    std::string text;
    text.swap(m_output.buffer);
    return text;
}

// One poll and at most one read per call; false on timeout, on a poll error or at the end. A read
// interrupted by a signal does not mark the stream ended.
bool ServiceClient::fill(Reader& reader, Clock::time_point deadline) {
    if (reader.ended || reader.fd < 0)
        return false;
    pollfd entry{reader.fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, remainingMs(deadline));
    if (ready <= 0)
        return false;
    char chunk[65536];
    ssize_t n = ::read(reader.fd, chunk, sizeof chunk);
    if (n <= 0) {
        if (n == 0 || errno != EINTR)
            reader.ended = true;
        return false;
    }
    reader.buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

boost::optional<std::string> ServiceClient::receiveFrom(Reader& reader, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Example: a buffer holding a length of 10 and 6 bytes of text has 10 bytes, short of 14,
        // so the loop reads more; frames already buffered are answered even after the stream has
        // ended.
        if (reader.buffer.size() >= 4) {
            uint32_t length;
            std::memcpy(&length, reader.buffer.data(), sizeof length);
            if (reader.buffer.size() >= 4 + static_cast<size_t>(length)) {
                std::string text = reader.buffer.substr(4, length);
                reader.buffer.erase(0, 4 + static_cast<size_t>(length));
                return text;
            }
        }
        // A failed fill before the deadline on a stream not yet ended, such as an interrupted
        // read, tries again.
        if (!fill(reader, deadline) && (reader.ended || Clock::now() >= deadline))
            return boost::none;
    }
}

boost::optional<std::string> ServiceClient::receive(std::chrono::milliseconds timeout) {
    return receiveFrom(m_output, timeout);
}

boost::optional<std::string> ServiceClient::receiveError(std::chrono::milliseconds timeout) {
    return receiveFrom(m_error, timeout);
}

std::string ServiceClient::readErrorToEnd(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!m_error.ended && Clock::now() < deadline)
        fill(m_error, deadline);
    std::string text;
    text.swap(m_error.buffer);
    return text;
}

bool ServiceClient::outputEnded(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!m_output.ended && Clock::now() < deadline)
        fill(m_output, deadline);
    // Buffered bytes not yet taken make this false even after the pipe has ended.
    return m_output.ended && m_output.buffer.empty();
}

int ServiceClient::wait(std::chrono::milliseconds timeout) {
    if (m_pid <= 0)
        return m_status;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_pid = -1;
            m_waitStatus = status;
            // Example: a program killed by signal 9 gives 137; m_pid becomes -1, so later calls
            // return this cached value.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (done < 0 || Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ServiceClient::exitText(int waitStatus) {
    if (WIFEXITED(waitStatus))
        return "exited with code " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus)) {
        const int number = WTERMSIG(waitStatus);
        // sigabbrev_np gives the name without its SIG prefix, or null for an unknown number, so
        // signal 9 reads "killed by signal 9 (SIGKILL)".
        const char* name = ::sigabbrev_np(number);
        return "killed by signal " + std::to_string(number) + (name ? std::string(" (SIG") + name + ")" : "");
    }
    return "ended with wait status " + std::to_string(waitStatus);
}

void ServiceClient::kill(int signal) {
    if (m_pid > 0)
        ::kill(m_pid, signal);
}

} // namespace Tools
} // namespace W4
