// Starting the child on Linux: fork and execve with three pipes.

#include "W4AsyncProcessPipe.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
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

    // Every signal waits from before the fork until the child has given
    // each signal this process handles its default action back: until it
    // executes its program the child runs this process's handlers, and a
    // signal that reaches it then (a session's end signals each of its
    // processes, a Ctrl-C the group the child starts in) would be taken for
    // one sent to this process. What this process ignores stays ignored, as
    // across exec.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A process group of its own: a signal for this process's group (the
        // Ctrl-C of the terminal it runs in) reaches this process alone, and
        // the child ends on its input, as on any other end of this process.
        ::setpgid(0, 0);
        for (int number = 1; number < NSIG; ++number) {
            struct sigaction action {};
            if (::sigaction(number, nullptr, &action) != 0 || action.sa_handler == SIG_DFL ||
                action.sa_handler == SIG_IGN)
                continue;
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            ::sigaction(number, &standard, nullptr);
        }
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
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

    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
