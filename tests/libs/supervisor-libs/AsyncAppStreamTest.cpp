/*
 * Tests a framed reading stream over a real pipe, where each frame is a 4-byte length in this
 * machine's byte order followed by a body. The fixture builds a pipe, hands its read end to an
 * `Out` stream, keeps the write end for the test, and counts calls to the stream's error handler.
 * Each `read()` queues one `asyncRead`, and each completed read records the parsed message text.
 * Tests then write bytes, pump the `io_context` with `runFor`, and check what was delivered, how
 * many errors were reported, and whether the stream is still enabled.
 */
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include "W4AsyncAppStream.h"
#include "W4AsyncAppStreamMessage.h"

using W4::Async::AppStream::Message;
using Out = W4::Async::AppStream::Out<>;
using In = W4::Async::AppStream::In<>;

namespace {

// Builds a frame whose length field may differ from the body size, so that malformed frames can be
// written.
std::string frame(const std::string& body, uint32_t length) {
    // Copies the four raw bytes of `length` as they lie in memory, so the field is in host byte
    // order.
    std::string bytes(reinterpret_cast<const char*>(&length), 4);
    return bytes + body;
}

std::string frame(const std::string& body) {
    return frame(body, static_cast<uint32_t>(body.size()));
}

// A reading stream on a real pipe; the test writes to the other end.
class AsyncAppStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        // `O_CLOEXEC` keeps both pipe ends from being inherited across an exec.
        ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
        m_writeEnd = fds[1];
        // The stream owns the read end; only the write end stays in `m_writeEnd`.
        m_stream = W4::Async::AppStream::create<Out>(m_io, fds[0], "out-test");
        m_stream->onError([this] { ++m_errors; });
    }
    void TearDown() override { closeWriter(); }

    // Fails the test unless the whole string goes into the pipe in one `write`.
    void write(const std::string& bytes) { ASSERT_EQ(ssize_t(bytes.size()), ::write(m_writeEnd, bytes.data(), bytes.size())); }
    // Can be called any number of times. Closing the write end gives the reader end of input.
    void closeWriter() {
        if (m_writeEnd >= 0)
            ::close(m_writeEnd);
        m_writeEnd = -1;
    }
    // Queues a read that records the frame's message text, or "<null>".
    void read() {
        // The handler captures the shared message, which keeps it alive until the read completes.
        auto message = std::make_shared<Message>();
        m_stream->asyncRead(message, [this, message] {
            auto parsed = message->channelMessage();
            // `channelMessage()` is null when the body does not parse as a channel message, and
            // that case is recorded as "<null>".
            m_received.push_back(parsed ? parsed->message() : "<null>");
        });
    }
    void runFor(int milliseconds) {
        // `restart` is needed because a run that ends leaves the context stopped, and the next
        // `run_for` would otherwise return at once.
        m_io.restart();
        m_io.run_for(std::chrono::milliseconds(milliseconds));
    }

    boost::asio::io_context m_io;
    int m_writeEnd = -1;
    Out::Shared m_stream;
    int m_errors = 0;
    std::vector<std::string> m_received;
};

} // namespace

TEST_F(AsyncAppStreamTest, DeliversCoalescedFramesInOrder) {
    // The third frame is 4 + 2 + 20000 = 20006 bytes, and only its first 10 arrive here: the
    // length field and six body bytes. Three reads are queued, so the third must wait for the rest
    // instead of failing.
    write(frame("c|1") + frame("c|two") + frame(std::string("c|") + std::string(20000, 'x')).substr(0, 10));
    read();
    read();
    read();
    runFor(200);
    EXPECT_EQ((std::vector<std::string>{"1", "two"}), m_received);
    // Sends the remaining 19996 bytes of the third frame, which completes the read that was
    // waiting.
    write(frame(std::string("c|") + std::string(20000, 'x')).substr(10));
    runFor(200);
    ASSERT_EQ(3u, m_received.size());
    // The "c|" channel prefix is stripped, so only the 20000 'x' characters remain as message
    // text.
    EXPECT_EQ(std::string(20000, 'x'), m_received[2]);
    EXPECT_EQ(0, m_errors);
}

// Writing one byte at a time, with the context run between writes, makes the stream assemble both
// the length field and the body from many partial reads.
TEST_F(AsyncAppStreamTest, DeliversAFrameSplitIntoPieces) {
    const std::string bytes = frame("ServiceStatus|ConnectionState:Waiting,ErrorCode:Success");
    read();
    for (char byte : bytes) {
        write(std::string(1, byte));
        runFor(5);
    }
    runFor(100);
    EXPECT_EQ((std::vector<std::string>{"ConnectionState:Waiting,ErrorCode:Success"}), m_received);
}

// A body with no '|' still ends one read, with a null parse, and the frame after it is read
// normally.
TEST_F(AsyncAppStreamTest, SkipsNothingButReportsABodyThatIsNoChannelMessage) {
    write(frame("{\"json\":1}") + frame("a|ok"));
    read();
    read();
    runFor(200);
    EXPECT_EQ((std::vector<std::string>{"<null>", "ok"}), m_received);
}

// Each case must produce exactly one error and no delivered frame, and must leave the stream
// enabled. The cases are: a zero length; a length one above 67108864, the largest frame read
// below; two of the four length bytes followed by end of input; a length of 10 with only four body
// bytes followed by end of input; and immediate end of input.
TEST_F(AsyncAppStreamTest, BadLengthsAndEndOfInputFailOnce) {
    struct Case {
        std::string bytes;
        bool closeAfter;
    };
    const Case cases[] = {
        {frame("", 0), false},
        {frame("abc", 67108865), false},
        {std::string("\x01\x00", 2), true},
        {frame("a|bc", 10), true},
        {"", true},
    };
    for (const Case& c : cases) {
        closeWriter();
        // Builds a fresh pipe and stream for each case; the old writer is closed first so that its
        // descriptor is not leaked.
        SetUp();
        write(c.bytes);
        if (c.closeAfter)
            closeWriter();
        read();
        read();
        read();
        runFor(200);
        EXPECT_EQ(1, m_errors);
        EXPECT_TRUE(m_received.empty());
        EXPECT_TRUE(m_stream->isEnabled());
        // Without a new onError, a further failure calls nothing.
        read();
        // Gives the extra read time to fail, so that a second call to the handler would be
        // counted.
        runFor(100);
        EXPECT_EQ(1, m_errors);
        closeWriter();
        m_received.clear();
        m_errors = 0;
    }
}

TEST_F(AsyncAppStreamTest, LargestFrameIsRead) {
    // The frame holds exactly 67108864 body bytes: the two-byte "c|" prefix plus the filler.
    const std::string body = "c|" + std::string(67108864 - 2, 'y');
    // The frame is far larger than a pipe holds, so it is written from its own thread; a blocking
    // write on this thread would stall, because no one would run the context to drain the pipe.
    std::thread writer([this, body] {
        const std::string bytes = frame(body);
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(m_writeEnd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += size_t(n);
        }
    });
    read();
    // Waits at most 300 × 100 ms = 30 s for the frame.
    for (int i = 0; i < 300 && m_received.empty(); ++i)
        runFor(100);
    writer.join();
    ASSERT_EQ(1u, m_received.size());
    EXPECT_EQ(67108864u - 2, m_received[0].size());
}

// The short run lets the read start. `close` then cancels the read, which counts as one error, and
// disables the stream, so the read queued afterwards never delivers.
TEST_F(AsyncAppStreamTest, CloseCancelsAPendingReadAndDisables) {
    read();
    runFor(20);
    m_stream->close();
    runFor(100);
    EXPECT_EQ(1, m_errors);
    EXPECT_FALSE(m_stream->isEnabled());
    read();
    runFor(100);
    EXPECT_TRUE(m_received.empty());
}

TEST_F(AsyncAppStreamTest, DirectionsAreEnforced) {
    int fds[2];
    ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    ::close(fds[0]);
    // An `In` stream is built on the pipe's write end. Reading from it must throw, and so must
    // asking the reading stream `m_stream` for a write queue.
    auto in = W4::Async::AppStream::create<In>(m_io, fds[1], "in-test");
    EXPECT_THROW(in->asyncRead(std::make_shared<Message>(), [] {}), std::runtime_error);
    EXPECT_THROW(m_stream->writeQueue(), std::runtime_error);
}

TEST_F(AsyncAppStreamTest, UnassignableDescriptorFailsOnFirstRead) {
    // Creating a stream on -1 does not throw; the failure shows up on the first read as one error,
    // and the read handler is never run.
    auto broken = W4::Async::AppStream::create<Out>(m_io, -1, "out-broken");
    int errors = 0;
    broken->onError([&] { ++errors; });
    broken->asyncRead(std::make_shared<Message>(), [] { FAIL(); });
    runFor(100);
    EXPECT_EQ(1, errors);
}
