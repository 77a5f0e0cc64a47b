#pragma once

// The processes of a session a test's peer leads: the peer starts in a
// session of its own, so what it forks (kamailio's workers, a script's
// children) stays in that session even when it changes its process group or
// outlives the peer; ending the session ends them all. A session's number
// is not given to another process while any process of it lives, so the
// signals reach only the peer's own. A fixture's start returns once the
// child leads its session (SessionStart): before, the child is still in the
// test's session, and listing the peer's would miss it.

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>


namespace W4Test {

// /proc/<pid>/stat of the process named, or nothing when it cannot be read.
inline std::string statOf(const std::string& pid) {
    const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::string stat;
    char buffer[1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0)
                stat.clear();
            break;
        }
        stat.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return stat;
}

// The session of the live process named (a zombie is not), or -1.
inline long sessionOf(const std::string& pid) {
    // "pid (comm) state ppid pgrp session ...": comm may hold anything, the
    // fields after its last ")" are plain. A process that has ended reads
    // nothing (ESRCH).
    const std::string stat = statOf(pid);
    const size_t close = stat.rfind(") ");
    if (close == std::string::npos || close + 2 >= stat.size())
        return -1;
    char state = 0;
    long ppid = 0, group = 0, session = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld %ld", &state, &ppid, &group, &session) != 4 ||
        state == 'Z' || state == 'X')
        return -1;
    return session;
}

// The live processes (zombies left out) of the session sid.
inline std::vector<pid_t> sessionMembers(pid_t sid) {
    std::vector<pid_t> members;
    if (sid <= 1)
        return members;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return members;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end between the listing and the read: it is left out.
        if (sessionOf(name) == sid)
            members.push_back(static_cast<pid_t>(std::stol(name)));
    }
    ::closedir(proc);
    return members;
}

// Lets the parent of a child that is to lead a session of its own wait until
// it does: made before the fork; the child calls setsid() and then execs (or
// ends), which closes its end of the pipe; the parent's started() waits for
// that, up to timeout.
class SessionStart {
public:
    SessionStart() {
        if (::pipe2(m_fds, O_CLOEXEC) != 0)
            m_fds[0] = m_fds[1] = -1;
    }
    ~SessionStart() {
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    SessionStart(const SessionStart&) = delete;
    SessionStart& operator=(const SessionStart&) = delete;

    // In the parent after the fork: true once the child has exec'd or
    // ended (and so called setsid() before, if it was to).
    bool started(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (m_fds[1] >= 0)
            ::close(m_fds[1]);
        m_fds[1] = -1;
        if (m_fds[0] < 0)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd wait{m_fds[0], POLLIN, 0};
            const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            char byte;
            const ssize_t got = ::read(m_fds[0], &byte, 1);
            if (got == 0)
                return true;
            if (got < 0 && errno != EINTR)
                return false;
        }
    }

private:
    int m_fds[2] = {-1, -1};
};

// SIGKILL to every process of the session sid until none is left, up to
// timeout; true when none is.
inline bool killSession(pid_t sid, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::vector<pid_t> members = sessionMembers(sid);
        if (members.empty())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        for (pid_t pid : members)
            ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace W4Test
