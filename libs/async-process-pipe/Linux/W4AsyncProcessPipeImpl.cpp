// Starting the child on Linux: fork and execve with three pipes.

#include "W4AsyncProcessPipe.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "W4Log.h"
#include "W4Platform.h"

extern char** environ;

namespace W4 {
namespace Async {

namespace {

const char FrameworkPathVariable[] = "DYLD_FRAMEWORK_PATH";

// This process's environment with DYLD_FRAMEWORK_PATH set to ".".
std::vector<std::string> childEnvironment() {
    std::vector<std::string> environment;
    const std::string prefix = std::string(FrameworkPathVariable) + "=";
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0)
            environment.emplace_back(*entry);
    }
    environment.push_back(prefix + ".");
    return environment;
}

void closePair(int pair[2]) {
    for (int i = 0; i < 2; ++i) {
        if (pair[i] >= 0)
            ::close(pair[i]);
        pair[i] = -1;
    }
}

} // namespace

void ProcessPipe::launch() {
    W4_TRACE_ENTRY();
    // Everything the child needs is made before the fork: between fork and
    // exec the child only duplicates and closes descriptors, changes
    // directory and executes.
    const std::string path = m_application.string();
    const std::string args = m_args;
    const std::string workingDir = m_workingDir.string();
    std::vector<std::string> environment = childEnvironment();
    std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>(args.c_str()), nullptr};
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    const long maxDescriptor = ::sysconf(_SC_OPEN_MAX);

    W4_LOG_INFO("Opening pipe: " << path << " " << args << " (CWD: " << m_workingDir << ")");

    // Close-on-exec: no child inherits the ends that this process keeps, so
    // closing a child's input always brings it end of input.
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int error[2] = {-1, -1};
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(error, O_CLOEXEC) != 0) {
        W4_LOG_ERROR("Failed run of " << path << ": unable to create pipes: " << std::strerror(errno));
        closePair(input);
        closePair(output);
        closePair(error);
        return;
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        // A process group of its own: a signal for this process's group (the
        // Ctrl-C of the terminal it runs in) reaches this process alone, and
        // the child ends on its input, as on any other end of this process.
        ::setpgid(0, 0);
        ::dup2(error[1], 2);
        ::dup2(output[1], 1);
        ::dup2(input[0], 0);
        // Descriptors opened without close-on-exec by libraries stay here.
        if (::close_range(3, ~0U, 0) != 0) {
            for (long fd = 3; fd < maxDescriptor; ++fd)
                ::close(static_cast<int>(fd));
        }
        if (::chdir(workingDir.c_str()) != 0) {
            // Not checked by design: the child then runs where this process runs.
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    if (pid < 0) {
        W4_LOG_ERROR("Failed run of " << path);
        closePair(input);
        closePair(output);
        closePair(error);
        return;
    }

    // Also here, so that the group exists before this call returns, whichever
    // runs first; once the child has executed it fails, the child having made
    // its group itself.
    ::setpgid(pid, pid);
    m_pid = pid;
    W4_LOG_INFO("Opened pipe to process " << pid);
    ::close(input[0]);
    ::close(output[1]);
    ::close(error[1]);

    const std::string suffix = std::to_string(pid);
    m_in = AppStream::create<InStream>(m_ioContext, input[1], Util::streamName(Util::In, suffix));
    m_out = AppStream::create<OutStream>(m_ioContext, output[0], Util::streamName(Util::Out, suffix));
    m_error = AppStream::create<OutStream>(m_ioContext, error[0], Util::streamName(Util::Error, suffix));
}

} // namespace Async
} // namespace W4
