#include "W4AsyncProcessPipe.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "W4Log.h"

namespace fs = boost::filesystem;

namespace W4 {
namespace Async {

ProcessPipe::ProcessPipe(boost::asio::io_context& ioContext, const fs::path& application,
                         const fs::path& workingDir, const std::string& args)
    : m_args(args), m_ioContext(ioContext), m_forcedCloseTimer(ioContext), m_reapedTimer(ioContext), m_childSignal(ioContext, SIGCHLD) {
    W4_TRACE_ENTRY("application = " << application << ", workingDir = " << workingDir << ", args = " << args);
    setApplication(application);
    setWorkingDir(workingDir);
    waitForChildSignal();
}

ProcessPipe::~ProcessPipe() {
    W4_TRACE_ENTRY();
}

bool ProcessPipe::open(const fs::path& application, const fs::path& workingDir, const std::string& args) {
    W4_TRACE_ENTRY("application = " << application << ", workingDir = " << workingDir << ", args = " << args);
    if (!application.empty())
        setApplication(application);
    if (!workingDir.empty())
        setWorkingDir(workingDir);
    if (!args.empty())
        m_args = args;

    if (!isRunning()) {
        if (m_application.empty())
            return false;
        launch();
        if (!isRunning())
            return false;
    }

    auto handler = [this] {
        disable();
        fireOnAppStreamError();
    };
    m_in->onError(handler);
    m_out->onError(handler);
    return true;
}

void ProcessPipe::close() {
    W4_TRACE_ENTRY();
    if (isRunning()) {
        const pid_t pid = m_pid;
        const bool reaped = m_reaped;
        m_pid = -1;
        m_reaped = false;
        // The child is reaped now or when it ends; what is left of its group
        // is ended either way, also when the child itself has ended already.
        // A group that was empty when its child was reaped is not signalled
        // again: its number may belong to another group by now.
        if (!reaped) {
            if (!reap(pid)) {
                // One that left its group is out of reach of the group's
                // signals: it is told by its pid.
                if (::getpgid(pid) != pid)
                    ::kill(pid, SIGTERM);
                killUnreapedLater(pid);
            }
            terminateGroup(pid);
        } else {
            pruneGroups();
            if (std::find(m_groups.begin(), m_groups.end(), pid) != m_groups.end())
                terminateGroup(pid);
        }
    }
    cancelForcedCloseTimer();
    closeInput();
    closeOutput();
    closeError();
    m_appStreamErrorHandler = nullptr;
}

void ProcessPipe::close(CloseHandler handler) {
    W4_TRACE_ENTRY();
    if (isRunning() && !isClosing()) {
        m_out->onError([this] { handleOutError(); });
        m_in->onError(nullptr);
        closeInput();
        closeError();
    }
    m_closeHandler = std::move(handler);
    if (isDisabled())
        close();
    fireOnClosed();
    scheduleForcedCloseTimer();
}

void ProcessPipe::killNow() {
    W4_TRACE_ENTRY();
    // Recorded by close(): the held child among the unreaped, its group
    // among those being ended.
    close();
    pruneGroups();
    for (pid_t group : m_groups)
        ::kill(-group, SIGKILL);
    // An unreaped child keeps its pid, also one that left its group.
    for (pid_t pid : m_unreaped)
        ::kill(pid, SIGKILL);
    fireOnClosed();
}

bool ProcessPipe::isRunning() const {
    return m_pid != -1;
}

bool ProcessPipe::isClosing() const {
    return static_cast<bool>(m_closeHandler);
}

bool ProcessPipe::isDisabled() const {
    if (m_out && m_out->isEnabled())
        return false;
    if (m_in && m_in->isEnabled())
        return false;
    if (m_error && m_error->isEnabled())
        return false;
    return true;
}

pid_t ProcessPipe::pid() const {
    return m_pid;
}

const ProcessPipe::InStream::Shared& ProcessPipe::in() const {
    return m_in;
}

const ProcessPipe::OutStream::Shared& ProcessPipe::out() const {
    return m_out;
}

const ProcessPipe::OutStream::Shared& ProcessPipe::error() const {
    return m_error;
}

void ProcessPipe::onAppStreamError(ErrorHandler handler) {
    W4_TRACE_ENTRY();
    m_appStreamErrorHandler = std::move(handler);
}

void ProcessPipe::disable() {
    W4_TRACE_ENTRY();
    if (m_out)
        m_out->disable();
    if (m_in)
        m_in->disable();
    if (m_error)
        m_error->disable();
}

void ProcessPipe::setApplication(const fs::path& application) {
    m_application = application.empty() ? application : fs::system_complete(application);
}

void ProcessPipe::setWorkingDir(const fs::path& workingDir) {
    m_workingDir = workingDir.empty() ? workingDir : fs::system_complete(workingDir);
}

// A stream is let go of without its error callback: a read that closing it
// cancels must not reach a handler meant for a later child.
void ProcessPipe::closeInput() {
    if (m_in) {
        m_in->onError(nullptr);
        m_in->close();
    }
}

void ProcessPipe::closeOutput() {
    if (m_out) {
        m_out->onError(nullptr);
        m_out->close();
    }
}

void ProcessPipe::closeError() {
    if (m_error) {
        m_error->onError(nullptr);
        m_error->close();
    }
}

void ProcessPipe::scheduleForcedCloseTimer() {
    if (!isRunning() || !isClosing())
        return;
    m_forcedCloseTimer.expires_from_now(boost::posix_time::milliseconds(FORCED_CLOSE_TIMEOUT_MS));
    m_forcedCloseTimer.async_wait([this](const boost::system::error_code& error) {
        if (error)
            return;
        W4_TRACE_ENTRY("error = " << error.category().name() << ":" << error.value());
        if (isRunning() && isClosing()) {
            W4_LOG_WARN("Process " << m_pid << " is still running, terminating it");
            close();
            fireOnClosed();
        }
    });
}

void ProcessPipe::cancelForcedCloseTimer() {
    boost::system::error_code ignored;
    m_forcedCloseTimer.cancel(ignored);
}

void ProcessPipe::fireOnClosed() {
    if (isRunning() || !m_closeHandler)
        return;
    boost::asio::post(m_ioContext, m_closeHandler);
    m_closeHandler = nullptr;
}

void ProcessPipe::fireOnAppStreamError() {
    if (!m_appStreamErrorHandler)
        return;
    boost::asio::post(m_ioContext, m_appStreamErrorHandler);
    m_appStreamErrorHandler = nullptr;
}

void ProcessPipe::handleOutError() {
    W4_TRACE_ENTRY();
    if (isClosing()) {
        close();
        fireOnClosed();
    } else {
        fireOnAppStreamError();
    }
}

std::string ProcessPipe::endText(int status) {
    if (WIFEXITED(status))
        return "exited with code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        const char* name = ::sigabbrev_np(number);
        return "killed by signal " + std::to_string(number) + (name ? std::string(" (SIG") + name + ")" : "");
    }
    return "ended with wait status " + std::to_string(status);
}

bool ProcessPipe::hasGroupsLeft() {
    pruneGroups();
    return !m_groups.empty();
}

void ProcessPipe::pruneGroups() {
    m_groups.erase(std::remove_if(m_groups.begin(), m_groups.end(), [](pid_t group) { return ::kill(-group, 0) != 0; }),
                   m_groups.end());
}

void ProcessPipe::terminateGroup(pid_t pid) {
    pruneGroups();
    // A group whose members are all gone is done.
    if (::kill(-pid, 0) != 0)
        return;
    if (std::find(m_groups.begin(), m_groups.end(), pid) == m_groups.end())
        m_groups.push_back(pid);
    ::kill(-pid, SIGTERM);
    auto timer = std::make_shared<boost::asio::deadline_timer>(m_ioContext);
    timer->expires_from_now(boost::posix_time::milliseconds(KILL_TIMEOUT_MS));
    timer->async_wait([timer, pid](const boost::system::error_code& error) {
        if (error)
            return;
        if (::kill(-pid, SIGKILL) == 0)
            W4_LOG_WARN("Process group " << pid << " was still running after SIGTERM, killed it");
    });
}

bool ProcessPipe::hasUnreapedChildren() const {
    return !m_unreaped.empty();
}

void ProcessPipe::onChildrenReaped(std::function<void()> handler) {
    m_childrenReapedHandler = std::move(handler);
    fireOnChildrenReaped();
}

void ProcessPipe::fireOnChildrenReaped() {
    if (!m_unreaped.empty() || !m_childrenReapedHandler)
        return;
    boost::asio::post(m_ioContext, m_childrenReapedHandler);
    m_childrenReapedHandler = nullptr;
}

void ProcessPipe::killUnreapedLater(pid_t pid) {
    // An unreaped child keeps its pid: the signal cannot reach another
    // process.
    auto timer = std::make_shared<boost::asio::deadline_timer>(m_ioContext);
    timer->expires_from_now(boost::posix_time::milliseconds(KILL_TIMEOUT_MS));
    const std::weak_ptr<char> pipe = m_lifetime;
    timer->async_wait([this, pipe, timer, pid](const boost::system::error_code& error) {
        if (error || !pipe.lock() || std::find(m_unreaped.begin(), m_unreaped.end(), pid) == m_unreaped.end())
            return;
        // One still in its group is told of with the group.
        const bool inItsGroup = ::getpgid(pid) == pid;
        if (::kill(pid, SIGKILL) == 0 && !inItsGroup)
            W4_LOG_WARN("Process " << pid << " was still running after SIGTERM, killed it");
    });
}

bool ProcessPipe::reap(pid_t pid) {
    bool running = false;
    if (reapNow(pid, running))
        return true;
    if (running)
        m_unreaped.push_back(pid);
    return false;
}

bool ProcessPipe::reapNow(pid_t pid, bool& running) {
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    running = result == 0;
    if (result == pid) {
        const std::string how = endText(status);
        W4_LOG_INFO("Process " << pid << " " << how);
        if (m_endHandler) {
            EndHandler handler = m_endHandler;
            boost::asio::post(m_ioContext, [handler, pid, how] { handler(pid, how); });
        }
        return true;
    }
    return false;
}

void ProcessPipe::onEnd(EndHandler handler) {
    m_endHandler = std::move(handler);
}

void ProcessPipe::waitForChildSignal() {
    m_childSignal.async_wait([this](const boost::system::error_code& error, int) {
        if (error)
            return;
        reapEnded();
        waitForChildSignal();
    });
}

void ProcessPipe::reapEnded() {
    std::vector<pid_t> pending;
    pending.swap(m_unreaped);
    for (pid_t pid : pending)
        reap(pid);
    // After the ends reported above.
    fireOnChildrenReaped();
    // The held child ended: what else of its group still runs is ended too,
    // so that its streams end and its owner hears of it.
    bool running = false;
    if (isRunning() && !m_reaped && reapNow(m_pid, running)) {
        m_reaped = true;
        terminateGroup(m_pid);
        awaitEndedStreams(m_pid);
    }
}

void ProcessPipe::awaitEndedStreams(pid_t pid) {
    // A descendant in a session of its own (a browser the tray opened) may
    // hold the streams for as long as it likes, and is not ours to end: the
    // streams of a reaped child are given up after a short while for the
    // output still on its way.
    m_reapedTimer.expires_from_now(boost::posix_time::milliseconds(REAPED_STREAMS_TIMEOUT_MS));
    m_reapedTimer.async_wait([this, pid](const boost::system::error_code& error) {
        // Checked first: a wait cancelled by the pipe's end touches nothing.
        if (error || m_pid != pid || !m_reaped)
            return;
        W4_LOG_INFO("Process " << pid << " has ended but its streams are still held open: giving them up");
        if (isClosing()) {
            close();
            fireOnClosed();
        } else {
            disable();
            fireOnAppStreamError();
        }
    });
}

} // namespace Async
} // namespace W4
