/*
 * Tests the frame buffers. `Buffer` and `Message` each carry a 4-byte length field and a payload
 * sized from it, but they accept different ranges of lengths. A `Message` parses its payload into
 * a channel message only when the payload is complete. When built from a channel message for
 * writing, it gathers the length field and the body. The hex dump of raw bytes is checked for its
 * exact layout.
 */
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "W4AsyncAppStreamBuffer.h"
#include "W4AsyncAppStreamMessage.h"

using W4::Async::AppStream::Buffer;
using W4::Async::AppStream::Message;

namespace {

// Writes the length into the 4-byte length field in host byte order. The ASSERT returns only from
// this helper, not from the calling test.
void setLength(Buffer& buffer, uint32_t length) {
    auto range = buffer.lengthBuffer();
    ASSERT_EQ(4u, range.size());
    std::memcpy(range.data(), &length, 4);
}

std::string dump(const std::string& bytes) {
    std::ostringstream out;
    W4::Async::AppStream::printRawBuffer(out, reinterpret_cast<const unsigned char*>(bytes.data()),
                                         reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size()));
    return out.str();
}

} // namespace

TEST(FrameBufferTest, LengthLimits) {
    struct Case {
        uint32_t length;
        bool buffer;
        bool message;
    };
    // `Buffer` accepts lengths from 1 to 1024, and `Message` accepts lengths from 1 to 67108864.
    // Zero and anything above these limits are invalid.
    const Case cases[] = {{0, false, false},       {1, true, true},         {1024, true, true},
                          {1025, false, true},     {67108864, false, true}, {67108865, false, false},
                          {0xFFFFFFFF, false, false}};
    for (const Case& c : cases) {
        Buffer buffer;
        Message message;
        setLength(buffer, c.length);
        setLength(message, c.length);
        EXPECT_EQ(c.buffer, buffer.isLengthValid()) << c.length;
        EXPECT_EQ(c.message, message.isLengthValid()) << c.length;
    }
}

TEST(FrameBufferTest, MessageBufferSizesThePayload) {
    // With length 5, only the first five of the eight stored bytes form the payload.
    Buffer buffer(std::vector<char>{'1', '2', '3', '4', '5', '6', '7', '8'});
    setLength(buffer, 5);
    auto range = buffer.messageBuffer();
    EXPECT_EQ(5u, range.size());
    EXPECT_EQ("12345", buffer.message());

    Buffer fresh;
    setLength(fresh, 5);
    // A fresh buffer's payload comes back zero-filled.
    EXPECT_EQ(std::string(5, '\0'), std::string(static_cast<char*>(fresh.messageBuffer().data()), 5));

    // A length of zero gives an empty payload range and an empty message.
    setLength(buffer, 0);
    EXPECT_EQ(0u, buffer.messageBuffer().size());
    EXPECT_EQ("", buffer.message());
}

TEST(FrameBufferTest, MessageParsesOnlyACompletePayload) {
    Message message;
    setLength(message, 4);
    auto range = message.messageBuffer();
    std::memcpy(range.data(), "a|xy", 4);
    ASSERT_TRUE(message.channelMessage());
    EXPECT_EQ("xy", message.channelMessage()->message());

    // The length is set to 5 but the payload is never filled, so the message is not valid and
    // nothing is parsed.
    Message shortPayload;
    setLength(shortPayload, 5);
    EXPECT_FALSE(shortPayload.isMessageValid());
    EXPECT_FALSE(shortPayload.channelMessage());
}

TEST(FrameBufferTest, MessageForWritingGathersItsBytes) {
    // The body is "a-b|x", 5 bytes long, and `data()` gathers the 4-byte length in front of it, 9
    // bytes in all. The expected bytes assume a little-endian host.
    Message frame(std::make_shared<W4::ChannelMessage>(W4::ChannelMessage::Channel{"a", "b"}, "x"));
    EXPECT_EQ(5u, frame.length());
    EXPECT_EQ(9u, boost::asio::buffer_size(frame.data()));
    std::string bytes(9, '\0');
    boost::asio::buffer_copy(boost::asio::buffer(&bytes[0], bytes.size()), frame.data());
    EXPECT_EQ(std::string("\x05\0\0\0a-b|x", 9), bytes);

    Message status(std::make_shared<W4::ChannelMessage>(W4::ChannelMessage::Channel{"ServiceStatus"},
                                                        "ConnectionState:Waiting,ErrorCode:Success"));
    // "ServiceStatus" (13) + '|' (1) + 41 bytes of text = 55.
    EXPECT_EQ(55u, status.length());
}

TEST(FrameBufferTest, HexDump) {
    EXPECT_EQ("", dump(""));
    // Each row starts with a newline. A byte prints as two hex digits and a space, with an extra
    // space after every group of four, and the row is padded so the text column begins at offset
    // 55. Unprintable bytes show as '.', so 00 00 01 2c becomes "...,".
    EXPECT_EQ("\n00 00 01 2c " + std::string(43, ' ') + "...,", dump(std::string("\0\0\x01\x2c", 4)));

    const std::string sixteen = "0123456789abcdef";
    EXPECT_EQ("\n30 31 32 33  34 35 36 37  38 39 61 62  63 64 65 66     " + sixteen, dump(sixteen));

    // A seventeenth byte starts a second row. Both 0x7f and 0x80 show as '.' in the text column,
    // which is at offset 56 once the leading newline is counted.
    const std::string two = dump(sixteen + "\x7f");
    const std::string second = two.substr(two.rfind('\n') + 1);
    EXPECT_EQ("7f " + std::string(52, ' ') + ".", second);
    EXPECT_EQ(".", dump("\x80").substr(56));
}
