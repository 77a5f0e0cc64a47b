#include "W4ProcessRunner.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "W4Platform.h"

namespace W4 {
namespace Compression {

namespace {

using Clock = std::chrono::steady_clock;

// The whole environment of every program run: nothing of the user's own
// (UNZIP, ZIPINFO, a locale) changes how it reads its arguments or what it
// prints.
char* const* fixedEnvironment()
{
    static const char* const variables[] = {"PATH=/usr/bin:/bin", "LC_ALL=C", nullptr};
    return const_cast<char* const*>(variables);
}

// args[0] itself when it holds a "/"; else the first executable regular file
// of that name in a directory of PATH. Empty when there is none. Looked up
// before the fork, so that the child only executes.
std::string programPath(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return name;
    const char* variable = std::getenv("PATH");
    const std::string directories = variable ? variable : "/usr/bin:/bin";
    size_t begin = 0;
    while (begin <= directories.size()) {
        size_t end = directories.find(':', begin);
        if (end == std::string::npos)
            end = directories.size();
        const std::string directory = end > begin ? directories.substr(begin, end - begin) : std::string(".");
        const std::string candidate = directory + "/" + name;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        begin = end + 1;
    }
    return std::string();
}

void closeIfOpen(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// In the child: makes target refer to what fd refers to, without
// close-on-exec.
bool moveTo(int fd, int target)
{
    if (fd == target)
        return ::fcntl(target, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > 1000 ? 1000 : static_cast<int>(left);
}

// Reads what the pipe holds now, counting it; closes it at its end.
void drain(int& fd, RunResult& result, uint64_t limit)
{
    char buffer[65536];
    while (fd >= 0 && !result.outputExceeded) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (count <= 0) {
            closeIfOpen(fd);
            return;
        }
        result.outputBytes += static_cast<uint64_t>(count);
        result.outputExceeded = result.outputBytes > limit;
    }
}

// Waits up to the time left for the pipe to have data, or a little while
// when there is no pipe.
void pause(int fd, Clock::time_point deadline)
{
    const int wait = std::min(millisecondsLeft(deadline), 20);
    if (fd >= 0) {
        struct pollfd item {};
        item.fd = fd;
        item.events = POLLIN;
        ::poll(&item, 1, wait);
        return;
    }
    struct timespec pause {};
    pause.tv_nsec = static_cast<long>(std::min(wait, 5)) * 1000000L;
    ::nanosleep(&pause, nullptr);
}

} // namespace

RunResult runProgram(const ProgramRun& run)
{
    RunResult result;
    if (run.args.empty())
        return result;
    const std::string path = programPath(run.args[0]);
    if (path.empty())
        return result;

    // Everything the child needs is prepared before fork: after it, the child
    // only calls async-signal-safe functions.
    std::vector<char*> argv;
    for (const std::string& arg : run.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string directory = run.workingDir.string();
    const bool limitFiles = run.fileSizeLimit != NoLimit;
    struct rlimit fileSize {};
    fileSize.rlim_cur = fileSize.rlim_max = static_cast<rlim_t>(run.fileSizeLimit);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    const pid_t parent = ::getpid();
    char* const* environment = fixedEnvironment();

    int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int outputFd = -1;
    int readFd = -1;
    if (nullFd < 0)
        return result;
    if (!run.output.empty()) {
        outputFd = ::open(run.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        // Read back by this process afterwards, whatever the umask.
        if (outputFd >= 0)
            W4::Platform::giveOwnerReadWrite(outputFd);
    } else if (run.countOutput) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) == 0) {
            readFd = pipe[0];
            outputFd = pipe[1];
            ::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK);
        }
    } else {
        outputFd = ::dup(nullFd);
    }
    if (outputFd < 0) {
        closeIfOpen(nullFd);
        closeIfOpen(readFd);
        return result;
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Killed when the thread that started it ends; a parent that is
        // already gone has missed that.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        // No controlling terminal: nothing to prompt on. The process group
        // is the child's own, so a kill reaches what it starts.
        ::setsid();
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int number : {SIGPIPE, SIGXFSZ, SIGINT, SIGQUIT, SIGTERM, SIGHUP})
            ::sigaction(number, &standard, nullptr);
        ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
        if (!moveTo(nullFd, STDIN_FILENO) || !moveTo(outputFd, STDOUT_FILENO) || !moveTo(nullFd, STDERR_FILENO))
            ::_exit(127);
        if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
            const long last = ::sysconf(_SC_OPEN_MAX);
            for (long fd = 3; fd < last; ++fd)
                ::close(static_cast<int>(fd));
        }
        // What it makes is private and the owner's to use whatever the
        // caller's umask (unzip makes the directories that a package does
        // not list with mkdir's mode less the umask).
        ::umask(077);
        if (limitFiles && ::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
            ::_exit(127);
        if (!directory.empty() && ::chdir(directory.c_str()) != 0)
            ::_exit(127);
        ::execve(path.c_str(), argv.data(), environment);
        ::_exit(127);
    }
    closeIfOpen(outputFd);
    closeIfOpen(nullFd);
    if (pid < 0) {
        closeIfOpen(readFd);
        return result;
    }

    const Clock::time_point deadline = Clock::now() + run.timeLimit;
    int status = 0;
    bool ended = false;
    while (true) {
        drain(readFd, result, run.outputLimit);
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid) {
            ended = true;
            break;
        }
        if (reaped < 0 && errno != EINTR) {
            // Reaped elsewhere: how it ended is unknown.
            ::kill(-pid, SIGKILL);
            closeIfOpen(readFd);
            return result;
        }
        if (result.outputExceeded)
            break;
        if (Clock::now() >= deadline) {
            result.timedOut = true;
            break;
        }
        pause(readFd, deadline);
    }
    if (!ended) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        drain(readFd, result, run.outputLimit);
    }
    closeIfOpen(readFd);
    result.status = status;
    return result;
}

int runProgram(const std::vector<std::string>& args, const boost::filesystem::path& output,
               const boost::filesystem::path& workingDir)
{
    ProgramRun run;
    run.args = args;
    run.output = output;
    run.workingDir = workingDir;
    const RunResult result = runProgram(run);
    return result.timedOut && result.status == 0 ? -1 : result.status;
}

std::string statusText(const RunResult& result)
{
    if (result.timedOut)
        return "killed at its time limit";
    if (result.outputExceeded)
        return "killed after " + std::to_string(result.outputBytes) + " bytes of output, more than allowed";
    if (result.status == -1)
        return "could not be run";
    if (WIFEXITED(result.status))
        return "exit status " + std::to_string(WEXITSTATUS(result.status));
    if (WIFSIGNALED(result.status))
        return "signal " + std::to_string(WTERMSIG(result.status));
    return "wait status " + std::to_string(result.status);
}

std::string commandText(const std::vector<std::string>& args)
{
    std::string text;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0)
            text += ' ';
        const bool plain = i == 0 || (!args[i].empty() && args[i][0] == '-');
        text += plain ? args[i] : W4::Platform::shellQuote(args[i]);
    }
    return text;
}

std::string pathArgument(const boost::filesystem::path& path)
{
    const std::string text = path.string();
    if (!text.empty() && text[0] == '-')
        return "./" + text;
    return text;
}

} // namespace Compression
} // namespace W4
