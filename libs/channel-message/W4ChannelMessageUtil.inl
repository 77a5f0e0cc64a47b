#pragma once

#include <algorithm>
#include <iterator>

#include <boost/asio/buffers_iterator.hpp>

#include "W4Log.h"

namespace W4 {
namespace Util {

template <typename Iterator>
ChannelMessage::Channel parseChannel(Iterator begin, Iterator end) {
    ChannelMessage::Channel channel;
    Iterator position = begin;
    while (true) {
        Iterator dash = std::find(position, end, '-');
        channel.emplace_back(position, dash);
        if (dash == end)
            break;
        position = std::next(dash);
    }
    return channel;
}

template <typename BufferSequence>
ChannelMessage::Shared channelMessageFromBuffer(const BufferSequence& buffers) {
    using Iterator = boost::asio::buffers_iterator<BufferSequence, char>;
    const Iterator begin = Iterator::begin(buffers);
    const Iterator end = Iterator::end(buffers);
    const Iterator separator = std::find(begin, end, CHANNEL_SEPARATOR);
    if (separator != end) {
        std::string message(std::next(separator), end);
        if (!message.empty())
            return std::make_shared<ChannelMessage>(parseChannel(begin, separator), std::move(message));
    }
    // The length and the first bytes only: a body may be large.
    const size_t length = static_cast<size_t>(std::distance(begin, end));
    const size_t shown = std::min<size_t>(length, 64);
    W4_LOG_WARN("Cannot parse buffer as channel message: " << std::string(begin, std::next(begin, shown)).c_str()
                                                           << (shown < length ? "..." : "") << " (" << length
                                                           << " bytes)");
    return ChannelMessage::Shared();
}

} // namespace Util
} // namespace W4
