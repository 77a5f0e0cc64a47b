#pragma once

// A child program whose standard input, output and error are pipes to this
// process, offered as asynchronous framed streams on the I/O context. The
// child is stopped at once (SIGTERM) or gracefully: its input is closed as
// the request to stop, the end of its output is awaited, and SIGTERM follows
// after 10 s. SIGTERM goes to the child's process group (and to the child
// by its pid when it left that group), and SIGKILL to the
// group KILL_TIMEOUT_MS later; the same happens when the child ends while
// others of its group still run (they may hold its pipes), so that its
// streams end, and when a child is closed, also one that has ended already,
// so that nothing of its group outlives it. Handlers given to the pipe are always posted, never called
// from inside the operation that completes them. Ended children are reaped
// on SIGCHLD; a reaped child whose streams are still held open (by a
// descendant in a session of its own) counts as ended a second later all
// the same. A child let go of before it ended is awaited (see
// onChildrenReaped): SIGKILL reaches it KILL_TIMEOUT_MS after SIGTERM, so
// that wait is bounded. Each child runs in a process group of its own, so that a
// terminal's Ctrl-C ends this process alone and the child ends on its input.
// Single-threaded: everything runs on the I/O context's thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/filesystem/path.hpp>
#include <sys/types.h>

#include "W4AsyncAppStream.h"

namespace W4 {
namespace Async {

class ProcessPipe {
public:
    using CloseHandler = std::function<void()>;
    using ErrorHandler = std::function<void()>;
    // A child's pid and how it ended, in the words of the log line.
    using EndHandler = std::function<void(pid_t, const std::string&)>;
    using InStream = AppStream::In<>;
    using OutStream = AppStream::Out<>;

    static constexpr long FORCED_CLOSE_TIMEOUT_MS = 10000;
    static constexpr long KILL_TIMEOUT_MS = 3000;
    // How long the streams of a child that has been reaped may stay open
    // before the child counts as ended all the same.
    static constexpr long REAPED_STREAMS_TIMEOUT_MS = 1000;

    ProcessPipe(boost::asio::io_context& ioContext, const boost::filesystem::path& application,
                const boost::filesystem::path& workingDir, const std::string& args);
    ProcessPipe(const ProcessPipe&) = delete;
    ProcessPipe& operator=(const ProcessPipe&) = delete;
    // Neither signals nor waits for a child still held.
    ~ProcessPipe();

    // Non-empty arguments replace the stored ones. Starts the child when none
    // is held and installs the stream error handler; true when a child is
    // held at the end.
    bool open(const boost::filesystem::path& application, const boost::filesystem::path& workingDir,
              const std::string& args);
    // Immediate close: SIGTERM to the child's process group, SIGKILL to
    // what remains of it later, also when the child itself has ended; all
    // streams closed.
    void close();
    // Graceful close; handler is posted once the child is gone.
    void close(CloseHandler handler);
    // Ends everything at once: closes as close() does, then sends SIGKILL to
    // the held child's process group and to every group and child let go of
    // that still runs, without the SIGTERM first; the handler of a graceful
    // close under way is posted. Never waits: hasGroupsLeft() and
    // hasUnreapedChildren() tell when they are gone.
    void killNow();

    bool isRunning() const;
    bool isClosing() const;
    bool isDisabled() const;
    pid_t pid() const;

    const InStream::Shared& in() const;
    const OutStream::Shared& out() const;
    const OutStream::Shared& error() const;

    // The owner's one-shot handler for a failed output or input stream.
    void onAppStreamError(ErrorHandler handler);
    void disable();
    // Told, posted, of every child of this pipe that is reaped.
    void onEnd(EndHandler handler);
    // Whether a process group of a child closed by this pipe still has
    // members; checked anew on each call, never waits.
    bool hasGroupsLeft();
    // Whether a child this pipe let go of has not been reaped yet: it may
    // still run, if only for the KILL_TIMEOUT_MS it is given after SIGTERM.
    bool hasUnreapedChildren() const;
    // handler is posted once every child let go of has been reaped (at once
    // when none is left); a later call replaces a handler not yet posted.
    void onChildrenReaped(std::function<void()> handler);

private:
    void setApplication(const boost::filesystem::path& application);
    void setWorkingDir(const boost::filesystem::path& workingDir);
    // Platform part: forks and executes the child with its three pipes.
    void launch();
    void closeInput();
    void closeOutput();
    void closeError();
    void scheduleForcedCloseTimer();
    void cancelForcedCloseTimer();
    void fireOnClosed();
    void fireOnAppStreamError();
    void handleOutError();
    // Reaps pid now if it has ended, else when it ends (on SIGCHLD), and
    // logs how it ended.
    // True when it had ended.
    bool reap(pid_t pid);
    // Reaps pid if it has ended, without waiting; true when it had, running
    // tells whether it still runs.
    bool reapNow(pid_t pid, bool& running);
    // SIGTERM to the process group of pid now, SIGKILL to it later; never
    // waits. A group without members is left alone.
    void terminateGroup(pid_t pid);
    // SIGKILL to the child pid itself KILL_TIMEOUT_MS from now unless it has
    // been reaped by then, also when it left its process group.
    void killUnreapedLater(pid_t pid);
    // Posts the handler of onChildrenReaped when no child is left unreaped.
    void fireOnChildrenReaped();
    // Forgets the ended groups whose members are all gone.
    void pruneGroups();
    // "exited with code N" or "killed by signal N (SIGNAME)" for a wait status.
    static std::string endText(int status);
    void waitForChildSignal();
    void reapEnded();
    // Once REAPED_STREAMS_TIMEOUT_MS have passed, the held child pid, reaped,
    // counts as ended also while its streams are still open: a graceful
    // close completes, and otherwise the owner hears of a stream error.
    void awaitEndedStreams(pid_t pid);

    pid_t m_pid = -1;
    // The held child has been reaped already (others of its group may live).
    bool m_reaped = false;
    boost::filesystem::path m_application;
    boost::filesystem::path m_workingDir;
    std::string m_args;
    boost::asio::io_context& m_ioContext;
    InStream::Shared m_in;
    OutStream::Shared m_out;
    OutStream::Shared m_error;
    CloseHandler m_closeHandler;
    ErrorHandler m_appStreamErrorHandler;
    EndHandler m_endHandler;
    boost::asio::deadline_timer m_forcedCloseTimer;
    boost::asio::deadline_timer m_reapedTimer;
    boost::asio::signal_set m_childSignal;
    // Children let go of that had not ended yet.
    std::vector<pid_t> m_unreaped;
    std::function<void()> m_childrenReapedHandler;
    // Timers that are no members of the pipe hold it weakly through this.
    std::shared_ptr<char> m_lifetime = std::make_shared<char>();
    // Process groups being ended, until they are found empty.
    std::vector<pid_t> m_groups;
};

} // namespace Async
} // namespace W4
