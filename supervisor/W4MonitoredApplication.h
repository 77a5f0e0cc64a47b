#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>

#include "W4AsyncProcessPipe.h"
#include "W4ChannelMessage.h"
#include "W4RestartPolicy.h"

namespace W4 {

// One supervised child program: started from the newest installed version
// directory, its channel messages passed to the handler of their channel,
// relaunched by its restart policy when its output fails, and relaunched
// from a newer version directory on upgrade. Lives as long as the process;
// its handlers hold plain pointers to it.
class MonitoredApplication {
public:
    using Shared = std::shared_ptr<MonitoredApplication>;
    using MessageHandler = std::function<void(const ChannelMessage::Shared&)>;
    using SignalHandler = std::function<void(const std::string&)>;
    // The newest installed version directory, or an empty path.
    using LatestDirectory = std::function<boost::filesystem::path()>;

    MonitoredApplication(boost::asio::io_context& ioContext, const std::string& application,
                         LatestDirectory latestDirectory, const RestartPolicy& restartPolicy);
    MonitoredApplication(const MonitoredApplication&) = delete;
    MonitoredApplication& operator=(const MonitoredApplication&) = delete;
    ~MonitoredApplication();

    void launch();
    // Restarts a running child when a newer version directory exists.
    void upgrade();
    void onSignal(const ChannelMessage::Channel& channel, SignalHandler handler);
    void fireSignal(const ChannelMessage::Channel& signalName, const std::string& signalMessage) const;
    boost::filesystem::path latestApplicationDirectory() const;
    void applyRestartPolicy();

private:
    void handleAppStreamError();
    // One read outstanding at a time; messages are handled in frame order.
    void asyncReadForever(MessageHandler handler);
    void asyncRead(MessageHandler handler);

    std::string m_application;
    boost::filesystem::path m_currentPath;
    LatestDirectory m_latestDirectory;
    RestartPolicy m_restartPolicy;
    Async::ProcessPipe m_pipe;
    std::map<ChannelMessage::Channel, SignalHandler> m_signalHandlers;
};

} // namespace W4
