/*
 * Frames a channel message for the asynchronous stream. A frame made from a message serializes its
 * channel once and computes the length, so data() can send the 4-byte length followed by body
 * ranges that point into the message. An empty frame is filled by the reader through the length
 * field and the data buffer. channelMessage() then parses it, but only after both the length check
 * and the size check pass.
 */
#include "W4AsyncAppStreamMessage.h"

#include "W4ChannelMessageUtil.h"

namespace W4 {
namespace Async {
namespace AppStream {

Message::Message() = default;

Message::Message(ChannelMessage::Shared channelMessage)
    : m_channelMessage(std::move(channelMessage)),
      m_serializedChannel(Util::serializeChannel(m_channelMessage->channel())) {
    // The length counts the channel text, one separator byte and the message. For example, channel
    // text "ab" with a 5-byte message gives 2 + 1 + 5 = 8.
    m_length = static_cast<uint32_t>(m_serializedChannel.size() + 1 + m_channelMessage->message().size());
}

bool Message::isLengthValid() const {
    // A zero length is rejected, as is anything above MAX_LENGTH.
    return m_length >= 1 && m_length <= ChannelMessage::MAX_LENGTH;
}

Buffer::ConstBuffers Message::data() const {
    // The length goes out as the raw bytes of the uint32_t, in host byte order.
    ConstBuffers buffers{boost::asio::buffer(&m_length, sizeof m_length)};
    for (const auto& range : body())
        buffers.push_back(range);
    return buffers;
}

Message::BodyBuffers Message::body() const {
    if (!m_channelMessage)
        return BodyBuffers();
    return Util::channelMessageBuffer(m_serializedChannel, m_channelMessage->message());
}

bool Message::isMessageValid() const {
    // The payload read must have exactly the length that was announced.
    return m_data.size() == m_length;
}

ChannelMessage::Shared Message::channelMessage() const {
    if (!isLengthValid() || !isMessageValid())
        return ChannelMessage::Shared();
    return Util::channelMessageFromBuffer(boost::asio::buffer(m_data));
}

} // namespace AppStream
} // namespace Async
} // namespace W4
