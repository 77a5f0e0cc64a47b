#include "W4MonitoredApplication.h"

#include "W4AsyncAppStreamMessage.h"
#include "W4ChannelMessageUtil.h"
#include "W4Log.h"

namespace fs = boost::filesystem;

namespace W4 {

MonitoredApplication::MonitoredApplication(boost::asio::io_context& ioContext, const std::string& application,
                                           LatestDirectory latestDirectory, const RestartPolicy& restartPolicy)
    : m_application(application),
      m_latestDirectory(std::move(latestDirectory)),
      m_restartPolicy(restartPolicy),
      m_pipe(ioContext, fs::path(), fs::path(), std::string()) {
    W4_TRACE_ENTRY("application = " << application);
}

MonitoredApplication::~MonitoredApplication() {
    W4_TRACE_ENTRY();
    m_signalHandlers.clear();
}

void MonitoredApplication::launch() {
    W4_TRACE_ENTRY();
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
        asyncReadForever([this](const ChannelMessage::Shared& channelMessage) {
            W4_TRACE_ENTRY("channelMessage = " << static_cast<const void*>(channelMessage.get()));
            if (channelMessage)
                fireSignal(channelMessage->channel(), channelMessage->message());
        });
    } else {
        applyRestartPolicy();
    }
}

void MonitoredApplication::handleAppStreamError() {
    m_pipe.close();
    applyRestartPolicy();
    m_currentPath.clear();
}

void MonitoredApplication::upgrade() {
    W4_TRACE_ENTRY();
    const fs::path directory = latestApplicationDirectory();
    // Without any installed version there is nothing to move to.
    if (directory.empty())
        return;
    const fs::path newest = directory / m_application;
    if (newest != m_currentPath && m_pipe.isRunning()) {
        W4_LOG_INFO("Upgrading " << m_currentPath << " to " << newest);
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

void MonitoredApplication::applyRestartPolicy() {
    W4_TRACE_ENTRY();
    m_restartPolicy.nextAttempt([this] {
        W4_TRACE_ENTRY();
        launch();
    });
}

void MonitoredApplication::asyncReadForever(MessageHandler handler) {
    W4_TRACE_ENTRY();
    asyncRead([this, handler](const ChannelMessage::Shared& message) {
        W4_TRACE_ENTRY("message = " << static_cast<const void*>(message.get()));
        handler(message);
        asyncReadForever(handler);
    });
}

void MonitoredApplication::asyncRead(MessageHandler handler) {
    W4_TRACE_ENTRY();
    auto message = std::make_shared<Async::AppStream::Message>();
    m_pipe.out()->asyncRead(message, [message, handler] { handler(message->channelMessage()); });
}

} // namespace W4
