/*
 * Exercises the length-prefixed stream over a pipe. AppStream::In writes a length and then the
 * text, and AppStream::Out reads a four-byte length in host order and then exactly that many
 * bytes. The tests pin the size limit: 4095 passes, and 4096 is refused on both sides. They also
 * pin the exact wording of Result::details for each failure, reading a frame that arrives in
 * pieces or across a signal, and a close that acts only once. Pipe owns both descriptors, lets a
 * test close either end early, and counts unread bytes.
 */
#include "W4AppStream.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

struct Pipe {
    // -1 marks an end already closed, so the destructor skips it and never closes a number that
    // has been reused since.
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(0, ::pipe(fds)); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    int readEnd() const { return fds[0]; }
    int writeEnd() const { return fds[1]; }
    void closeWriteEnd() {
        ::close(fds[1]);
        fds[1] = -1;
    }
    // FIONREAD reports the bytes still unread in the pipe. Tests use it to prove that nothing was
    // written, or that a payload was left alone.
    int pending() const {
        int n = 0;
        ::ioctl(fds[0], FIONREAD, &n);
        return n;
    }
};

void writeRaw(int fd, const void* data, size_t size) {
    ASSERT_EQ(static_cast<ssize_t>(size), ::write(fd, data, size));
}

// Writes the raw native bytes of the length, the form the reader expects as a frame header.
void writeLength(int fd, uint32_t length) {
    writeRaw(fd, &length, sizeof length);
}

} // namespace

class FramedRoundTrip : public ::testing::TestWithParam<size_t> {};

TEST_P(FramedRoundTrip, TextComesBackWhole) {
    Pipe pipe;
    W4::Sync::AppStream::In writer(pipe.writeEnd());
    W4::Sync::AppStream::Out reader(pipe.readEnd());
    std::string text(GetParam(), 'x');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);

    W4::Stream::Result written = writer.write(text);
    EXPECT_TRUE(written.success()) << written.details();
    EXPECT_EQ(text.size(), written.length());

    std::string read;
    W4::Stream::Result result = reader.read(read);
    EXPECT_TRUE(result.success()) << result.details();
    EXPECT_EQ(text, read);
}

// 4095 is the largest size accepted, since 4096 is refused below. 0 checks that an empty frame
// still round-trips.
INSTANTIATE_TEST_SUITE_P(Sizes, FramedRoundTrip, ::testing::Values(0u, 1u, 1000u, 4095u));

TEST(FramedStream, TextOverLimitIsRefusedWithNothingWritten) {
    Pipe pipe;
    W4::Sync::AppStream::In writer(pipe.writeEnd());
    W4::Stream::Result result = writer.write(std::string(4096, 'x'));
    EXPECT_FALSE(result.success());
    EXPECT_TRUE(result.tooBig());
    // The check happens before any byte is sent, so the pipe stays empty and a later frame cannot
    // be misaligned by a stray header.
    EXPECT_EQ(0, pipe.pending());
    EXPECT_EQ("Data piece = LENGTH, message too big, length = 4096", result.details());
}

TEST(FramedStream, AnnouncedLengthOverLimitIsRefusedWithoutReadingThePayload) {
    Pipe pipe;
    writeLength(pipe.writeEnd(), 4096);
    writeRaw(pipe.writeEnd(), "abc", 3);
    W4::Sync::AppStream::Out reader(pipe.readEnd());
    std::string read;
    W4::Stream::Result result = reader.read(read);
    EXPECT_FALSE(result.success());
    EXPECT_TRUE(result.tooBig());
    EXPECT_EQ(W4::Stream::Result::LENGTH, result.piece());
    EXPECT_EQ("Data piece = LENGTH, message too big, length = 4096", result.details());
    // The three payload bytes stay in the pipe: the reader stops after the four-byte header once
    // the length is over the limit.
    EXPECT_EQ(3, pipe.pending());
}

TEST(FramedStream, EndOfInputBeforeAFrame) {
    Pipe pipe;
    pipe.closeWriteEnd();
    W4::Sync::AppStream::Out reader(pipe.readEnd());
    std::string read;
    // Cleared so that errorNumber reflects only this read and not a value left by an earlier call.
    errno = 0;
    W4::Stream::Result result = reader.read(read);
    EXPECT_FALSE(result.success());
    EXPECT_EQ(0, result.moved());
    EXPECT_EQ("Data piece = LENGTH, expectedNB = 4, realNB = 0, errno = " + std::to_string(result.errorNumber()),
              result.details());
}

TEST(FramedStream, TruncatedInputFails) {
    struct Case {
        std::string bytes;
        std::string details;
    };
    uint32_t ten = 10;
    // The header announces 10 bytes, but only three follow before end of input, which gives realNB
    // = 3 for the MESSAGE piece.
    std::string header(reinterpret_cast<const char*>(&ten), 4);
    const Case cases[] = {
        {std::string("\x05\x00", 2), "Data piece = LENGTH, expectedNB = 4, realNB = 2, errno = "},
        {header + "abc", "Data piece = MESSAGE, expectedNB = 10, realNB = 3, errno = "},
    };
    for (const Case& c : cases) {
        Pipe pipe;
        writeRaw(pipe.writeEnd(), c.bytes.data(), c.bytes.size());
        pipe.closeWriteEnd();
        W4::Sync::AppStream::Out reader(pipe.readEnd());
        std::string read;
        W4::Stream::Result result = reader.read(read);
        EXPECT_FALSE(result.success());
        EXPECT_EQ(c.details + std::to_string(result.errorNumber()), result.details());
    }
}

TEST(FramedStream, FrameWrittenInSeveralPiecesIsReadWhole) {
    Pipe pipe;
    W4::Sync::AppStream::Out reader(pipe.readEnd());
    const std::string text = "{\"id\":\"1\",\"request\":{}}";
    uint32_t length = static_cast<uint32_t>(text.size());
    // The header goes one byte at a time and the text in two parts, with pauses in between. The
    // reader must keep reading until each piece is complete, not take the first short read as the
    // frame.
    std::thread writer([&] {
        const char* header = reinterpret_cast<const char*>(&length);
        for (int i = 0; i < 4; ++i) {
            writeRaw(pipe.writeEnd(), header + i, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        writeRaw(pipe.writeEnd(), text.data(), 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writeRaw(pipe.writeEnd(), text.data() + 5, text.size() - 5);
    });
    std::string read;
    W4::Stream::Result result = reader.read(read);
    writer.join();
    EXPECT_TRUE(result.success()) << result.details();
    EXPECT_EQ(text, read);
}

TEST(FramedStream, FramesFollowEachOtherAndAZeroByteEndsTheText) {
    Pipe pipe;
    W4::Sync::AppStream::In writer(pipe.writeEnd());
    W4::Sync::AppStream::Out reader(pipe.readEnd());
    ASSERT_TRUE(writer.write(std::string("ab\0cd", 5)).success());
    ASSERT_TRUE(writer.write("next").success());
    std::string read;
    EXPECT_TRUE(reader.read(read).success());
    // The text stops at the zero byte, yet all five payload bytes are consumed, which is why the
    // next frame still reads as "next".
    EXPECT_EQ("ab", read);
    EXPECT_TRUE(reader.read(read).success());
    EXPECT_EQ("next", read);
}

TEST(FramedStream, WriteToAClosedReaderFails) {
    // Ignoring SIGPIPE makes the write return -1 with EPIPE instead of ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    ::close(pipe.fds[0]);
    pipe.fds[0] = -1;
    W4::Sync::AppStream::In writer(pipe.writeEnd());
    W4::Stream::Result result = writer.write("hello");
    EXPECT_FALSE(result.success());
    EXPECT_EQ(-1, result.moved());
    EXPECT_EQ(EPIPE, result.errorNumber());
}

TEST(FramedStream, SignalDuringABlockingReadDoesNotBreakTheFrame) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    ::sigaction(SIGUSR1, &action, nullptr); // no SA_RESTART: read returns EINTR
    Pipe pipe;
    W4::Sync::AppStream::Out reader(pipe.readEnd());
    // The handle of the reading thread, so that the signal interrupts its blocked read and not the
    // writer.
    pthread_t self = ::pthread_self();
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::pthread_kill(self, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        W4::Sync::AppStream::In in(pipe.writeEnd());
        in.write("after signal");
    });
    std::string read;
    // The read first gets EINTR and must retry without losing its place, then receives the frame
    // written after the signal.
    W4::Stream::Result result = reader.read(read);
    writer.join();
    EXPECT_TRUE(result.success()) << result.details();
    EXPECT_EQ("after signal", read);
}

TEST(FramedStream, CloseTwiceClosesOnce) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    W4::Sync::AppStream::Out reader(fds[0]);
    EXPECT_EQ("fd:" + std::to_string(fds[0]), reader.name());
    reader.close();
    // Close sets the descriptor to -1. That is what makes the second close below a no-op.
    EXPECT_EQ(-1, reader.fd());
    EXPECT_EQ("fd:-1", reader.name());
    // A descriptor opened now may reuse the number; a second close must not touch it.
    int reused = ::dup(fds[1]);
    reader.close();
    EXPECT_NE(-1, ::fcntl(reused, F_GETFD));
    ::close(reused);
    ::close(fds[1]);
}
