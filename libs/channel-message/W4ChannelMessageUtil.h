#pragma once

// The frame body of a channel message: the channel's names joined by "-",
// one "|", then the message text up to the end of the frame.

#include <array>
#include <string>

#include <boost/asio/buffer.hpp>

#include "W4ChannelMessage.h"

namespace W4 {
namespace Util {

extern const char CHANNEL_SEPARATOR;

std::string serializeChannel(const ChannelMessage::Channel& channel);

// The channel text, the separator and the message text, as one gather list.
// Nothing is copied: both strings must outlive the write that uses it.
std::array<boost::asio::const_buffer, 3> channelMessageBuffer(const std::string& channel,
                                                              const std::string& message);

// A channel for log lines: "[a, b]".
std::string printChannel(const ChannelMessage::Channel& channel);

// Splits at every "-"; an empty range gives one empty name.
template <typename Iterator>
ChannelMessage::Channel parseChannel(Iterator begin, Iterator end);

// The message of a frame body, or an empty pointer (logged at WARN) when the
// body has no "|" or nothing after its first "|".
template <typename BufferSequence>
ChannelMessage::Shared channelMessageFromBuffer(const BufferSequence& buffers);

} // namespace Util
} // namespace W4

#include "W4ChannelMessageUtil.inl"
