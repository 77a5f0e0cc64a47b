#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>

#include "W4AsyncAppStreamMessage.h"
#include "W4AsyncProcessPipe.h"
#include "W4ChannelMessage.h"
#include "W4ChildErrorOutput.h"
#include "W4RestartPolicy.h"

namespace W4 {

// One supervised child program: started from the version directory that the
// latest-directory function gives, its channel messages passed to the
// handler of their channel, its standard error read for exit notices (and
// what else it writes there kept for the log, bounded), relaunched by its
// restart policy when its output fails, and relaunched from another version
// directory on upgrade. How long each child ran and how it ended goes to the
// end handler. Lives as long as the process; its handlers hold plain
// pointers to it.
class MonitoredApplication {
public:
    using Shared = std::shared_ptr<MonitoredApplication>;
    static constexpr unsigned MaxNoticesPerStart = 16;
    using MessageHandler = std::function<void(const Async::AppStream::Message&)>;
    using SignalHandler = std::function<void(const std::string&)>;
    // The version named by an exit notice, and whether the child wrote it
    // within quickEnd (see onEnd) of its start; answers whether the notice
    // was acted on (false: refused).
    using ExitNoticeHandler = std::function<bool(const std::string&, bool early)>;
    // A child started from a version directory has ended: whether within
    // quickEnd of its start, how it ended, and the text it wrote on its
    // standard error (printable, bounded).
    using EndHandler = std::function<void(const boost::filesystem::path& directory, bool quickly,
                                          const std::string& how, const std::string& wrote)>;
    using LaunchHandler = std::function<void()>;
    // The newest installed version directory, or an empty path.
    using LatestDirectory = std::function<boost::filesystem::path()>;

    MonitoredApplication(boost::asio::io_context& ioContext, const std::string& application,
                         LatestDirectory latestDirectory, const RestartPolicy& restartPolicy);
    MonitoredApplication(const MonitoredApplication&) = delete;
    MonitoredApplication& operator=(const MonitoredApplication&) = delete;
    ~MonitoredApplication();

    // Starts the child unless it runs; while a child let go of before has
    // not ended yet, once it has.
    void launch();
    // Stops the child for good: its input is closed, and done is called
    // once it is gone; no relaunch follows. terminate() ends it at once.
    void stop(std::function<void()> done);
    void terminate();
    // Stops the child for good at once: SIGKILL to it and its process group,
    // and to whatever of an earlier child's group is still being ended;
    // never waits (hasProgramsLeft() tells when they are gone).
    void kill();
    // Whether a stopped or ended child, or processes of its process group,
    // still run (a child that left its group is counted until it has been
    // reaped); never waits.
    bool hasProgramsLeft();
    // Restarts a running child when a newer version directory exists; a
    // child waiting to be started again after an end is started at once
    // when the directory to start from is another one than its last.
    void upgrade();
    void onSignal(const ChannelMessage::Channel& channel, SignalHandler handler);
    // The exit notices of each start go to handler until it acts on one,
    // later ones are ignored; so are those after the first
    // MaxNoticesPerStart, so that a child that writes notices without end is
    // heard a bounded number of times. Without a handler exit notices are
    // only traced.
    void onExitNotice(ExitNoticeHandler handler);
    void onEnd(std::chrono::steady_clock::duration quickEnd, EndHandler handler);
    // Called after each launch that started a child.
    void onLaunch(LaunchHandler handler);
    // A child that has not written a frame for which isReady is true within
    // bound of its start is ended, and its end counts as a quick one (a
    // failed start).
    using ReadyTest = std::function<bool(const std::string& frame)>;
    void expectReady(std::chrono::steady_clock::duration bound, ReadyTest isReady);
    void fireSignal(const ChannelMessage::Channel& signalName, const std::string& signalMessage) const;
    boost::filesystem::path latestApplicationDirectory() const;
    // The version directory of the child while one runs (also while it is
    // being closed for an upgrade); otherwise an empty path.
    boost::filesystem::path runningDirectory() const;
    void applyRestartPolicy();

private:
    void handleAppStreamError();
    // The child's output has ended: what it wrote last is taken, the child
    // let go of and its end reported.
    void takeEnd();
    // One read outstanding at a time; messages are handled in frame order.
    void asyncReadForever(MessageHandler handler);
    void asyncRead(MessageHandler handler);
    // A frame of the current child's output.
    void handleFrame(const Async::AppStream::Message& message);
    void startReadyTimer();
    void handleReadyTimeout(pid_t pid);
    // Reads the current child's standard error until it fails.
    void asyncReadErrors(const Async::ProcessPipe::OutStream::Shared& stream);
    // Takes what the ended child's standard error still holds, without
    // waiting, up to a bound.
    void drainErrors();
    // Exit notices found while draining wait in m_pendingNotices.
    void takeErrors(const char* data, size_t size);
    // started: the start of the child that wrote it.
    bool handleExitNotice(const std::string& version, std::chrono::steady_clock::time_point started);
    void handleChildEnd(pid_t pid, const std::string& how);
    // The current child, if any, is awaited as ended: by its own end, or
    // moved away to another version.
    void keepEnded(bool movedAway);

    // A child whose end is awaited.
    struct Run {
        pid_t pid = -1;
        boost::filesystem::path directory;
        std::chrono::steady_clock::time_point started;
        std::chrono::steady_clock::time_point ended;
        std::string wrote;
        bool movedAway = false;
        // Whether the child has been reaped, and how it ended.
        bool reaped = false;
        std::string how;
        // Whether it said it is ready, and whether it was ended for not
        // saying so in time.
        bool ready = false;
        bool failedStart = false;
    };
    void reportEnd(const Run& ended);

    std::string m_application;
    boost::asio::io_context& m_ioContext;
    boost::filesystem::path m_currentPath;
    LatestDirectory m_latestDirectory;
    RestartPolicy m_restartPolicy;
    Async::ProcessPipe m_pipe;
    std::map<ChannelMessage::Channel, SignalHandler> m_signalHandlers;
    ExitNoticeHandler m_exitNoticeHandler;
    EndHandler m_endHandler;
    LaunchHandler m_launchHandler;
    std::chrono::steady_clock::duration m_quickEnd{};
    ChildErrorOutput m_errorOutput;
    Run m_run;
    bool m_draining = false;
    // The output ended: the end is taken on the loop's next turn.
    bool m_endPending = false;
    bool m_stopping = false;
    // Whether an exit notice of the current child was acted on, how many
    // were heard, and whether later ones were ignored.
    bool m_noticeTaken = false;
    unsigned m_noticesHeard = 0;
    bool m_noticesIgnored = false;
    // Whether a frame that names no version was ignored since the start.
    bool m_junkIgnored = false;
    // What the current child wrote on its standard error so far, and whether
    // it is read slowly now.
    size_t m_errorBytes = 0;
    bool m_errorsSlowed = false;
    std::vector<std::string> m_pendingNotices;
    // A start waits for the restart policy.
    bool m_restartPending = false;
    // A start waits for the end of the child before it.
    bool m_launchAwaitsEnd = false;
    // The directory of the last child started.
    boost::filesystem::path m_lastDirectory;
    std::chrono::steady_clock::duration m_readyBound{};
    ReadyTest m_isReady;
    std::shared_ptr<boost::asio::steady_timer> m_readyTimer;
    // Ended children whose exit status has not come yet; a few at most.
    std::deque<Run> m_ended;
};

} // namespace W4
