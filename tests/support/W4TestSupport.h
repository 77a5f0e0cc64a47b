#pragma once

// Small helpers shared by the tests: temporary directories, files, commands.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace W4Test {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/w4-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        m_path = made ? made : "";
    }
    ~TempDir() {
        boost::system::error_code ignored;
        if (!m_path.empty())
            boost::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& path() const { return m_path; }
    std::string str() const { return m_path.string(); }
    boost::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    boost::filesystem::path m_path;
};

inline std::string readFile(const boost::filesystem::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const boost::filesystem::path& path, const std::string& text) {
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << text;
}

// Runs a shell command and returns what it printed on standard output.
inline std::string commandOutput(const std::string& command) {
    std::string text;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

// The user that runAsAnotherUser becomes when the tests run as root.
const uid_t AnotherUser = 65534;

// Runs work in a child process under the umask given, as AnotherUser when the
// tests run as root (whom no file mode stops), after giving that user the
// paths listed (not what is in them); answers the child's wait status, which
// is an exit with 0 when work returns true.
inline int runAsAnotherUser(const std::vector<boost::filesystem::path>& given, mode_t umask,
                            const std::function<bool()>& work) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (::geteuid() == 0) {
            for (const auto& path : given)
                if (::lchown(path.c_str(), AnotherUser, AnotherUser) != 0)
                    ::_exit(125);
            if (::setgroups(0, nullptr) != 0 || ::setgid(AnotherUser) != 0 || ::setuid(AnotherUser) != 0)
                ::_exit(126);
        }
        ::umask(umask);
        const bool done = work();
        std::fflush(nullptr);
        ::_exit(done ? 0 : 1);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    return status;
}

} // namespace W4Test
