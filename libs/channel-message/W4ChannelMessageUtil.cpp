/*
 * Turns channels into the text of a frame body and of log lines, and gathers a frame body for
 * writing without copying either string.
 */
#include "W4ChannelMessageUtil.h"

namespace W4 {
namespace Util {

const char CHANNEL_SEPARATOR = '|';

// Joins the names with '-': ["a", "b"] gives "a-b", and an empty channel gives an empty text.
std::string serializeChannel(const ChannelMessage::Channel& channel) {
    std::string text;
    bool first = true;
    for (const std::string& name : channel) {
        if (!first)
            text += '-';
        text += name;
        first = false;
    }
    return text;
}

std::array<boost::asio::const_buffer, 3> channelMessageBuffer(const std::string& channel,
                                                              const std::string& message) {
    // The separator buffer points at the namespace constant, so it stays valid for as long as any
    // write that uses it.
    return {boost::asio::buffer(channel), boost::asio::buffer(&CHANNEL_SEPARATOR, 1),
            boost::asio::buffer(message)};
}

std::string printChannel(const ChannelMessage::Channel& channel) {
    std::string text = "[";
    bool first = true;
    for (const std::string& name : channel) {
        if (!first)
            text += ", ";
        text += name;
        first = false;
    }
    return text + "]";
}

} // namespace Util
} // namespace W4
