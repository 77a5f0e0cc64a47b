/*
 * Tests how channel-message bodies are parsed and built. A body is a channel, made of parts joined
 * by '-', then a '|', then the message text. Parsing splits at the first '|' and returns null when
 * no text follows. Further tests cover turning a channel into a string and back, the gathered
 * buffers used when writing, and adding or removing a trailing marker part, including on broadcast
 * and empty channels.
 */
#include <gtest/gtest.h>

#include "W4ChannelMessage.h"
#include "W4ChannelMessageUtil.h"

using W4::ChannelMessage;

namespace {

// Views the string's bytes as an asio buffer without copying them; the string must outlive the
// call.
ChannelMessage::Shared parse(const std::string& body) {
    return W4::Util::channelMessageFromBuffer(boost::asio::buffer(body));
}

} // namespace

TEST(ChannelMessageTest, ParsesBodies) {
    struct Case {
        std::string body;
        ChannelMessage::Channel channel;
        std::string message;
    };
    // Only the first '|' splits the body, so "a|b|c" keeps "b|c" as its text. Every '-' starts a
    // new part, so "--|x" has three empty parts. An embedded NUL byte is kept as part of the
    // message.
    const Case cases[] = {
        {"|x", {""}, "x"},
        {"a|b|c", {"a"}, "b|c"},
        {"a-b|x", {"a", "b"}, "x"},
        {"--|x", {"", "", ""}, "x"},
        {"a-|x", {"a", ""}, "x"},
        {"ServiceStatus|ConnectionState:Waiting,ErrorCode:Success", {"ServiceStatus"},
         "ConnectionState:Waiting,ErrorCode:Success"},
        {std::string("a|\0b", 4), {"a"}, std::string("\0b", 2)},
    };
    for (const Case& c : cases) {
        ChannelMessage::Shared message = parse(c.body);
        ASSERT_TRUE(message) << c.body;
        EXPECT_EQ(c.channel, message->channel()) << c.body;
        EXPECT_EQ(c.message, message->message()) << c.body;
    }
}

// The body is refused both without a '|' and with nothing after it, so "abc|" and "|" parse to
// null.
TEST(ChannelMessageTest, RefusesBodiesWithoutText) {
    for (const std::string body : {"abc", "abc|", "", "|"})
        EXPECT_FALSE(parse(body)) << body;
}

TEST(ChannelMessageTest, SerializesChannels) {
    // Both an empty channel and a channel with one empty part serialize to "", and parsing ""
    // gives one empty part. A round trip therefore turns `{}` into `{""}`.
    EXPECT_EQ("", W4::Util::serializeChannel({}));
    EXPECT_EQ("", W4::Util::serializeChannel({""}));
    EXPECT_EQ("a", W4::Util::serializeChannel({"a"}));
    EXPECT_EQ("a--b", W4::Util::serializeChannel({"a", "", "b"}));
    const std::string empty;
    EXPECT_EQ(ChannelMessage::Channel{""}, W4::Util::parseChannel(empty.begin(), empty.end()));
    const std::string dash = "-";
    EXPECT_EQ((ChannelMessage::Channel{"", ""}), W4::Util::parseChannel(dash.begin(), dash.end()));
}

TEST(ChannelMessageTest, BodyBufferRoundTrips) {
    const std::string channel = W4::Util::serializeChannel({"a", "b"});
    const std::string text = "x|y";
    auto buffers = W4::Util::channelMessageBuffer(channel, text);
    // "a-b" (3 bytes) + '|' (1) + "x|y" (3) = 7 bytes in the gathered buffers.
    EXPECT_EQ(7u, boost::asio::buffer_size(buffers));
    ChannelMessage::Shared message = W4::Util::channelMessageFromBuffer(buffers);
    ASSERT_TRUE(message);
    EXPECT_EQ((ChannelMessage::Channel{"a", "b"}), message->channel());
    EXPECT_EQ("x|y", message->message());
}

TEST(ChannelMessageTest, MarkersAndBroadcast) {
    ChannelMessage message({"a"}, "text");
    // `pushMarker` appends one part to the channel and `popMarker` removes the last one.
    message.pushMarker("m");
    EXPECT_EQ((ChannelMessage::Channel{"a", "m"}), message.channel());
    message.popMarker();
    EXPECT_EQ(ChannelMessage::Channel{"a"}, message.channel());

    ChannelMessage broadcast(ChannelMessage::BROADCAST, "text");
    EXPECT_TRUE(broadcast.isBroadcast());
    // On a broadcast channel, pushing and then popping a marker leaves the channel equal to
    // `BROADCAST`.
    broadcast.pushMarker("m");
    broadcast.popMarker();
    EXPECT_EQ(ChannelMessage::BROADCAST, broadcast.channel());

    ChannelMessage empty(ChannelMessage::Channel{}, "text");
    // Popping from an empty channel leaves it empty, with no error.
    empty.popMarker();
    EXPECT_TRUE(empty.channel().empty());

    // `isBroadcast` holds only for `BROADCAST` itself: a different case or an extra part does not
    // count.
    EXPECT_FALSE(ChannelMessage({"Broadcast", "x"}, "t").isBroadcast());
    EXPECT_FALSE(ChannelMessage({"broadcast"}, "t").isBroadcast());
    EXPECT_FALSE(empty.isBroadcast());
}
