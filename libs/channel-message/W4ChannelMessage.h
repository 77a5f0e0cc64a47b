#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace W4 {

// A text addressed by a channel, an ordered list of names. The programs the
// supervisor watches report to it with these, one per frame.
class ChannelMessage {
public:
    using Shared = std::shared_ptr<ChannelMessage>;
    using Channel = std::list<std::string>;

    // The largest frame body a channel-message frame accepts (64 MiB).
    static constexpr uint32_t MAX_LENGTH = 0x4000000;
    // The channel of the one name "Broadcast".
    static const Channel BROADCAST;

    ChannelMessage(const Channel& channel, std::string&& message);
    ChannelMessage(Channel&& channel, std::string&& message);

    const std::string& message() const;
    const Channel& channel() const;

    // Appends a name to the channel; a broadcast channel stays as it is.
    void pushMarker(const std::string& marker);
    // Removes the last name; an empty or broadcast channel stays as it is.
    void popMarker();
    bool isBroadcast() const;

private:
    Channel m_channel;
    std::string m_message;
};

} // namespace W4
