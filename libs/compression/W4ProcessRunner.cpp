#include "W4ProcessRunner.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "W4Platform.h"

namespace W4 {
namespace Compression {

int runProgram(const std::vector<std::string>& args, const boost::filesystem::path& output,
               const boost::filesystem::path& workingDir)
{
    if (args.empty())
        return -1;

    // Everything the child needs is prepared before fork: after it, the child
    // only calls async-signal-safe functions.
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string directory = workingDir.string();

    int outputFd = -1;
    if (!output.empty()) {
        outputFd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (outputFd < 0)
            return -1;
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (outputFd >= 0 && ::dup2(outputFd, STDOUT_FILENO) < 0)
            ::_exit(127);
        if (!directory.empty() && ::chdir(directory.c_str()) != 0)
            ::_exit(127);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (outputFd >= 0)
        ::close(outputFd);
    if (pid < 0)
        return -1;

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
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
