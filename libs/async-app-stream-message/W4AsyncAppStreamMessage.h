#pragma once

#include <array>

#include "W4AsyncAppStreamBuffer.h"
#include "W4ChannelMessage.h"

namespace W4 {
namespace Async {
namespace AppStream {

// A frame that carries one channel message. Made empty for reading, it
// accepts lengths up to ChannelMessage::MAX_LENGTH and parses its payload;
// made from a message for writing, it sends the message's bytes without
// copying them.
class Message : public Buffer {
public:
    using Shared = std::shared_ptr<Message>;
    using BodyBuffers = std::array<boost::asio::const_buffer, 3>;

    Message();
    explicit Message(ChannelMessage::Shared channelMessage);

    bool isLengthValid() const override;
    // The length field and the three ranges of body().
    ConstBuffers data() const override;
    // The channel text, "|" and the message text; only for a frame made from
    // a message.
    virtual BodyBuffers body() const;

    bool isMessageValid() const;
    // The parsed payload, or an empty pointer.
    ChannelMessage::Shared channelMessage() const;

private:
    ChannelMessage::Shared m_channelMessage;
    std::string m_serializedChannel;
};

} // namespace AppStream
} // namespace Async
} // namespace W4
