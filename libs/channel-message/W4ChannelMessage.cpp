/*
 * Holds a channel and its text, and lets the channel grow or shrink by one name at its end, while
 * a broadcast channel keeps its one name through every push and pop.
 */
#include "W4ChannelMessage.h"

#include "W4ChannelMessageUtil.h"
#include "W4Log.h"

namespace W4 {

const ChannelMessage::Channel ChannelMessage::BROADCAST{"Broadcast"};

ChannelMessage::ChannelMessage(const Channel& channel, std::string&& message)
    : m_channel(channel), m_message(std::move(message)) {
    W4_TRACE_ENTRY("channel = " << Util::printChannel(m_channel));
}

ChannelMessage::ChannelMessage(Channel&& channel, std::string&& message)
    : m_channel(std::move(channel)), m_message(std::move(message)) {
    W4_TRACE_ENTRY("channel = " << Util::printChannel(m_channel));
}

const std::string& ChannelMessage::message() const {
    return m_message;
}

const ChannelMessage::Channel& ChannelMessage::channel() const {
    return m_channel;
}

void ChannelMessage::pushMarker(const std::string& marker) {
    W4_TRACE_ENTRY("marker = " << marker);
    if (isBroadcast())
        return;
    m_channel.push_back(marker);
}

void ChannelMessage::popMarker() {
    W4_TRACE_ENTRY();
    // Skipping an empty list keeps pop_back from running on it, which the standard leaves
    // undefined.
    if (m_channel.empty() || isBroadcast())
        return;
    m_channel.pop_back();
}

bool ChannelMessage::isBroadcast() const {
    // Comparing sizes first settles most channels without walking the list; ["Broadcast", "x"] has
    // two names and is not broadcast.
    return m_channel.size() == BROADCAST.size() && m_channel == BROADCAST;
}

} // namespace W4
