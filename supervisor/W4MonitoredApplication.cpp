#include "W4MonitoredApplication.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/post.hpp>

#include "W4AsyncAppStreamMessage.h"
#include "W4AutoUpdate.h"
#include "W4ChannelMessageUtil.h"
#include "W4Log.h"

namespace fs = boost::filesystem;

namespace W4 {

namespace {

// How much of an ended child's standard error is taken in after its end.
const size_t MaxDrained = 65536;
// How much of a child's standard error is read as it comes; after that each
// read waits ErrorReadPause first, so that a child writing without end
// keeps this process busy at a bounded rate only.
const size_t ErrorBytesAtFullSpeed = 65536;
const long ErrorReadPauseMs = 10;

} // namespace

MonitoredApplication::MonitoredApplication(boost::asio::io_context& ioContext, const std::string& application,
                                           LatestDirectory latestDirectory, const RestartPolicy& restartPolicy)
    : m_application(application),
      m_ioContext(ioContext),
      m_latestDirectory(std::move(latestDirectory)),
      m_restartPolicy(restartPolicy),
      m_pipe(ioContext, fs::path(), fs::path(), std::string()) {
    W4_TRACE_ENTRY("application = " << application);
    m_pipe.onEnd([this](pid_t pid, const std::string& how) { handleChildEnd(pid, how); });
}

MonitoredApplication::~MonitoredApplication() {
    W4_TRACE_ENTRY();
    m_signalHandlers.clear();
}

void MonitoredApplication::launch() {
    W4_TRACE_ENTRY();
    if (m_stopping || m_pipe.isRunning())
        return;
    // Never two at once: a child that was let go of (one that ignores
    // SIGTERM is killed KILL_TIMEOUT_MS after it) is reaped before the next
    // one starts.
    if (m_pipe.hasUnreapedChildren()) {
        if (!m_launchAwaitsEnd)
            W4_LOG_INFO("Starting " << m_application << " once its previous run has ended");
        m_launchAwaitsEnd = true;
        m_pipe.onChildrenReaped([this] {
            m_launchAwaitsEnd = false;
            launch();
            // A restart's survival counts from its child's start.
            if (m_pipe.isRunning())
                m_restartPolicy.attemptStarted();
        });
        return;
    }
    m_restartPending = false;
    const fs::path directory = latestApplicationDirectory();
    if (directory.empty()) {
        // Nothing is started from outside a version directory: the policy
        // tries again, and each try looks for a version anew.
        W4_LOG_WARN("No installed version to launch " << m_application << " from");
        m_currentPath.clear();
        applyRestartPolicy();
        return;
    }
    m_currentPath = directory / m_application;
    m_pipe.onAppStreamError([this] { handleAppStreamError(); });
    m_pipe.open(m_currentPath, directory, std::string());
    if (m_pipe.isRunning()) {
        asyncReadForever([this](const Async::AppStream::Message& message) { handleFrame(message); });
        m_run = Run();
        m_run.pid = m_pipe.pid();
        m_run.directory = directory;
        m_run.started = std::chrono::steady_clock::now();
        m_lastDirectory = directory;
        startReadyTimer();
        m_errorOutput.reset();
        m_noticeTaken = false;
        // Notices held while an earlier run's end was pending belong to it.
        m_pendingNotices.clear();
        m_noticesHeard = 0;
        m_noticesIgnored = false;
        m_junkIgnored = false;
        m_errorBytes = 0;
        m_errorsSlowed = false;
        asyncReadErrors(m_pipe.error());
        if (m_launchHandler)
            m_launchHandler();
    } else {
        applyRestartPolicy();
    }
}

void MonitoredApplication::stop(std::function<void()> done) {
    m_stopping = true;
    if (m_pipe.isRunning())
        m_pipe.close(std::move(done));
    else
        boost::asio::post(m_ioContext, std::move(done));
}

void MonitoredApplication::terminate() {
    m_pipe.close();
}

void MonitoredApplication::kill() {
    m_stopping = true;
    m_readyTimer.reset();
    m_pipe.killNow();
}

bool MonitoredApplication::hasProgramsLeft() {
    return m_pipe.hasGroupsLeft() || m_pipe.hasUnreapedChildren();
}

// The end is taken in after what is already on its way: a read of the
// standard error started just before the output ended (at the child's start,
// the first read of each stream is tried at once) may have taken the child's
// last words and be waiting for its turn, behind this. The end waits one
// turn of the loop for it; nothing else is waited for.
void MonitoredApplication::handleAppStreamError() {
    m_readyTimer.reset();
    if (m_endPending)
        return;
    m_endPending = true;
    const pid_t pid = m_run.pid;
    boost::asio::post(m_ioContext, [this, pid] {
        const bool pending = m_endPending;
        m_endPending = false;
        // Closed or moved to another version meanwhile: that took the end.
        if (!pending || m_run.pid != pid || !m_pipe.isRunning() || m_pipe.isClosing())
            return;
        takeEnd();
    });
}

void MonitoredApplication::takeEnd() {
    drainErrors();
    // An exit notice among the last bytes is handled once the child is gone,
    // so that a hand-over it starts finds nothing to close.
    const std::vector<std::string> notices = m_pendingNotices;
    m_pendingNotices.clear();
    // Its start, before the end's report may start the next child.
    const std::chrono::steady_clock::time_point started = m_run.started;
    m_pipe.close();
    m_currentPath.clear();
    // The next start waits for the restart policy unless the end, once
    // reported, or a notice moves the program to another version: then it
    // starts at once (see upgrade).
    applyRestartPolicy();
    keepEnded(false);
    // The first that is acted on counts; a refused one does not use up the
    // start's notice.
    for (const std::string& notice : notices) {
        if (handleExitNotice(notice, started))
            break;
    }
}

void MonitoredApplication::handleFrame(const Async::AppStream::Message& message) {
    if (!m_run.ready && m_run.pid != -1 && m_isReady && m_isReady(message.message())) {
        m_run.ready = true;
        m_readyTimer.reset();
        W4_LOG_INFO(m_application << " of version " << m_run.directory.filename().string() << " is ready");
        return;
    }
    const ChannelMessage::Shared channelMessage = message.channelMessage();
    if (channelMessage)
        fireSignal(channelMessage->channel(), channelMessage->message());
}

void MonitoredApplication::expectReady(std::chrono::steady_clock::duration bound, ReadyTest isReady) {
    m_readyBound = bound;
    m_isReady = std::move(isReady);
}

void MonitoredApplication::startReadyTimer() {
    m_readyTimer.reset();
    if (!m_isReady || m_readyBound <= std::chrono::steady_clock::duration::zero())
        return;
    auto timer = std::make_shared<boost::asio::steady_timer>(m_ioContext, m_readyBound);
    m_readyTimer = timer;
    const pid_t pid = m_run.pid;
    // A timer released meanwhile (the child said it is ready, or ended)
    // cancels its wait; the weak reference tells a wait that had completed.
    std::weak_ptr<boost::asio::steady_timer> weakTimer = timer;
    timer->async_wait([this, weakTimer, pid](const boost::system::error_code& error) {
        const std::shared_ptr<boost::asio::steady_timer> timer = weakTimer.lock();
        if (error || !timer || timer != m_readyTimer)
            return;
        handleReadyTimeout(pid);
    });
}

void MonitoredApplication::handleReadyTimeout(pid_t pid) {
    m_readyTimer.reset();
    if (m_run.pid != pid || m_run.ready || !m_pipe.isRunning() || m_pipe.isClosing())
        return;
    W4_LOG_WARN(m_application << " of version " << m_run.directory.filename().string()
                              << " did not say it is ready within "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(m_readyBound).count()
                              << " ms of its start: ending it, as a failed start");
    m_run.failedStart = true;
    handleAppStreamError();
}

void MonitoredApplication::keepEnded(bool movedAway) {
    if (m_run.pid == -1)
        return;
    m_run.ended = std::chrono::steady_clock::now();
    m_run.wrote = m_errorOutput.printableText();
    m_run.movedAway = movedAway;
    if (m_run.reaped) {
        reportEnd(m_run);
    } else {
        m_ended.push_back(m_run);
        while (m_ended.size() > 8)
            m_ended.pop_front();
    }
    // The directory stays known while the child is being closed.
    m_run.pid = -1;
}

void MonitoredApplication::handleChildEnd(pid_t pid, const std::string& how) {
    W4_TRACE_ENTRY("pid = " << pid << ", how = " << how);
    // The current child can end before its streams do: it is reported once
    // they have.
    if (pid == m_run.pid) {
        m_run.reaped = true;
        m_run.how = how;
        return;
    }
    for (auto run = m_ended.begin(); run != m_ended.end(); ++run) {
        if (run->pid != pid)
            continue;
        run->how = how;
        const Run ended = *run;
        m_ended.erase(run);
        reportEnd(ended);
        return;
    }
}

void MonitoredApplication::reportEnd(const Run& ended) {
    // A child moved to another version soon after its start ended
    // quickly as well: so two versions that hand over to each other stop
    // doing so, as crashing ones do.
    if (m_endHandler)
        m_endHandler(ended.directory, ended.ended - ended.started < m_quickEnd || ended.failedStart,
                     ended.movedAway ? "was moved to another version and " + ended.how : ended.how, ended.wrote);
}

void MonitoredApplication::asyncReadErrors(const Async::ProcessPipe::OutStream::Shared& stream) {
    if (!stream)
        return;
    auto buffer = std::make_shared<std::array<char, 4096>>();
    stream->asyncReadSome(boost::asio::buffer(*buffer),
                          [this, stream, buffer](const boost::system::error_code& error, std::size_t size) {
                              // A stream closed or replaced meanwhile belongs to an ended child;
                              // one let go of as the output ended is read until that end is taken.
                              if (error || stream != m_pipe.error() || (!stream->isEnabled() && !m_endPending))
                                  return;
                              if (m_endPending) {
                                  m_draining = true;
                                  takeErrors(buffer->data(), size);
                                  m_draining = false;
                                  return;
                              }
                              takeErrors(buffer->data(), size);
                              m_errorBytes += size;
                              if (m_errorBytes <= ErrorBytesAtFullSpeed) {
                                  asyncReadErrors(stream);
                                  return;
                              }
                              if (!m_errorsSlowed)
                                  W4_LOG_INFO(m_application << " wrote over " << ErrorBytesAtFullSpeed
                                                            << " bytes on its standard error: read at a bounded "
                                                               "rate from now on");
                              m_errorsSlowed = true;
                              auto pause = std::make_shared<boost::asio::deadline_timer>(
                                  m_ioContext, boost::posix_time::milliseconds(ErrorReadPauseMs));
                              pause->async_wait([this, stream, pause](const boost::system::error_code& error) {
                                  if (!error && stream == m_pipe.error() && stream->isEnabled())
                                      asyncReadErrors(stream);
                              });
                          });
}

void MonitoredApplication::drainErrors() {
    const Async::ProcessPipe::OutStream::Shared& stream = m_pipe.error();
    if (!stream)
        return;
    const int fd = stream->nativeHandle();
    if (fd < 0)
        return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    m_draining = true;
    char buffer[4096];
    size_t total = 0;
    while (total < MaxDrained) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0)
            break;
        total += static_cast<size_t>(count);
        takeErrors(buffer, static_cast<size_t>(count));
    }
    m_draining = false;
}

void MonitoredApplication::takeErrors(const char* data, size_t size) {
    for (const std::string& notice : m_errorOutput.take(data, size)) {
        // A frame that names no version (bytes of other text that look like
        // a length) is no exit notice, and does not use up the one a start
        // is heard with.
        if (!AutoUpdate::isVersionName(notice)) {
            if (!m_junkIgnored)
                W4_LOG_WARN("A frame from " << m_application << " that names no version is ignored");
            m_junkIgnored = true;
            continue;
        }
        // One exit notice acted on per start: a child that writes many is
        // heard until one hands over (a refused one, as for a version set
        // aside meanwhile, leaves the start's notice to a later one), at most
        // MaxNoticesPerStart times, and the log tells so once.
        if (m_noticeTaken || m_noticesHeard >= MaxNoticesPerStart) {
            if (!m_noticesIgnored)
                W4_LOG_WARN("Further exit notices from " << m_application << " are ignored until it starts again");
            m_noticesIgnored = true;
            continue;
        }
        ++m_noticesHeard;
        if (m_draining)
            m_pendingNotices.push_back(notice);
        else
            m_noticeTaken = handleExitNotice(notice, m_run.started);
    }
}

bool MonitoredApplication::handleExitNotice(const std::string& version,
                                            std::chrono::steady_clock::time_point started) {
    W4_TRACE_ENTRY("version = " << printable(version, 64));
    if (!m_exitNoticeHandler)
        return true;
    return m_exitNoticeHandler(version, std::chrono::steady_clock::now() - started < m_quickEnd);
}

void MonitoredApplication::onExitNotice(ExitNoticeHandler handler) {
    m_exitNoticeHandler = std::move(handler);
}

void MonitoredApplication::onEnd(std::chrono::steady_clock::duration quickEnd, EndHandler handler) {
    m_quickEnd = quickEnd;
    m_endHandler = std::move(handler);
}

void MonitoredApplication::onLaunch(LaunchHandler handler) {
    m_launchHandler = std::move(handler);
}

void MonitoredApplication::upgrade() {
    W4_TRACE_ENTRY();
    const fs::path directory = latestApplicationDirectory();
    // Without any installed version there is nothing to move to.
    if (directory.empty())
        return;
    // Moving to another version is no retry of the one that failed: it
    // starts at once, and the restart delays start over for it.
    if (!m_pipe.isRunning()) {
        if (m_restartPending && !m_stopping && directory != m_lastDirectory) {
            W4_LOG_INFO("Starting " << m_application << " from " << directory
                                    << " at once: another version than the one that ended");
            m_restartPolicy.reset();
            launch();
        }
        return;
    }
    const fs::path newest = directory / m_application;
    if (newest != m_currentPath) {
        W4_LOG_INFO("Upgrading " << m_currentPath << " to " << newest);
        keepEnded(true);
        m_pipe.close([this] {
            W4_TRACE_ENTRY();
            launch();
        });
    }
}

void MonitoredApplication::onSignal(const ChannelMessage::Channel& channel, SignalHandler handler) {
    W4_TRACE_ENTRY("channel = " << Util::printChannel(channel));
    m_signalHandlers[channel] = std::move(handler);
}

void MonitoredApplication::fireSignal(const ChannelMessage::Channel& signalName,
                                      const std::string& signalMessage) const {
    W4_TRACE_ENTRY("signalName = " << Util::printChannel(signalName) << ", signalMessage = " << signalMessage);
    auto found = m_signalHandlers.find(signalName);
    if (found != m_signalHandlers.end() && found->second)
        found->second(signalMessage);
}

fs::path MonitoredApplication::latestApplicationDirectory() const {
    return m_latestDirectory();
}

fs::path MonitoredApplication::runningDirectory() const {
    return m_pipe.isRunning() ? m_run.directory : fs::path();
}

void MonitoredApplication::applyRestartPolicy() {
    W4_TRACE_ENTRY();
    m_restartPending = true;
    m_restartPolicy.nextAttempt([this] {
        W4_TRACE_ENTRY();
        launch();
    });
}

void MonitoredApplication::asyncReadForever(MessageHandler handler) {
    W4_TRACE_ENTRY();
    asyncRead([this, handler](const Async::AppStream::Message& message) {
        handler(message);
        asyncReadForever(handler);
    });
}

void MonitoredApplication::asyncRead(MessageHandler handler) {
    W4_TRACE_ENTRY();
    auto message = std::make_shared<Async::AppStream::Message>();
    m_pipe.out()->asyncRead(message, [message, handler] { handler(*message); });
}

} // namespace W4
