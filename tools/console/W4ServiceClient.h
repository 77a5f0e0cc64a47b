#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <sys/types.h>

namespace W4 {
namespace Tools {

// Runs a program with pipes on its standard input, output and error, and
// speaks the service's framing with it: a 4-byte length in host byte order,
// then the text. Used by the console and by the integration tests.
class ServiceClient {
public:
    ServiceClient() = default;
    ~ServiceClient();
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    // Starts program with the current environment plus environment (an empty
    // value unsets the variable), in workingDir when it is not empty. False,
    // with startError() saying why, when the program could not be run.
    bool start(const std::string& program, const std::map<std::string, std::string>& environment = {},
               const std::string& workingDir = std::string(), const std::vector<std::string>& arguments = {});

    // Starts the next program in a process group of its own, so that what a
    // terminal sends its foreground group (Ctrl-C) does not reach it.
    void setOwnProcessGroup(bool own) { m_ownProcessGroup = own; }

    // Writes one frame; false when the program's input is closed.
    bool send(const std::string& text);
    // Writes raw bytes, for framing that a well-behaved client would not send.
    bool sendRaw(const std::string& bytes);
    void closeInput();
    // Stops reading the program's standard output, as a client that went away.
    void closeOutput();

    // The next frame from the program's standard output (or error), or
    // nothing when none arrives in time or the stream has ended.
    boost::optional<std::string> receive(std::chrono::milliseconds timeout);
    boost::optional<std::string> receiveError(std::chrono::milliseconds timeout);
    // Everything the program writes on its standard error until it closes it.
    std::string readErrorToEnd(std::chrono::milliseconds timeout);
    // Whatever the program has written on its standard error so far, waiting
    // up to timeout for something to arrive.
    std::string readErrorSome(std::chrono::milliseconds timeout);
    // Whatever the program has written on its standard output so far, for
    // programs that write text rather than frames.
    std::string readOutputSome(std::chrono::milliseconds timeout);
    // True once the program's standard error has been read to its end.
    bool errorEnded() const { return m_error.ended; }
    // True when the program's standard output has ended and nothing is left.
    bool outputEnded(std::chrono::milliseconds timeout);

    // Waits for the program to end: its exit status, 128 + the signal when a
    // signal ended it, or -1 when it did not end in time.
    int wait(std::chrono::milliseconds timeout);
    void kill(int signal);
    pid_t pid() const { return m_pid; }
    // Why the last start() failed, e.g. "No such file or directory".
    const std::string& startError() const { return m_startError; }
    // The raw status waitpid() gave once wait() saw the program end.
    int waitStatus() const { return m_waitStatus; }
    // "exited with code N" or "killed by signal N (SIGNAME)".
    static std::string exitText(int waitStatus);

private:
    struct Reader {
        int fd = -1;
        std::string buffer;
        bool ended = false;
    };
    boost::optional<std::string> receiveFrom(Reader& reader, std::chrono::milliseconds timeout);
    bool fill(Reader& reader, std::chrono::steady_clock::time_point deadline);

    pid_t m_pid = -1;
    int m_input = -1;
    Reader m_output;
    Reader m_error;
    int m_status = -1;
    int m_waitStatus = -1;
    std::string m_startError;
    bool m_ownProcessGroup = false;
};

} // namespace Tools
} // namespace W4
