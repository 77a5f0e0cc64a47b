/*
 * Frames messages with a length prefix over the readData/writeData primitives. read takes a 4-byte
 * header, then the body when the length fits MaxFrameLength. write refuses an oversize text, then
 * sends the header and the body. Both gather partial transfers through moveAll and record how far
 * they got in a Result, holding the end's mutex.
 */
#include "W4Stream.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

namespace W4 {
namespace Stream {

namespace {

// Calls op until size bytes have moved, the end of input (0) or an error (-1).
// Returns the bytes moved, or the last call's 0 or -1 when nothing moved; a
// failure after some bytes reports -1 (error) or the partial count (end).
template <typename Op>
int moveAll(size_t size, int& error, Op op) {
    size_t done = 0;
    while (done < size) {
        int n = op(done, size - done);
        // errno is copied after each call, so a failure leaves that call's code in error.
        error = errno;
        if (n < 0)
            return -1;
        if (n == 0)
            return static_cast<int>(done);
        done += static_cast<size_t>(n);
    }
    // A zero-length body makes no call, so error is assigned here instead.
    if (size == 0)
        error = errno;
    return static_cast<int>(done);
}

} // namespace

std::string Result::details() const {
    std::ostringstream out;
    out << "Data piece = " << (m_piece == MESSAGE ? "MESSAGE" : "LENGTH");
    if (m_length < 4096)
        out << ", expectedNB = " << expectedNB() << ", realNB = " << m_moved << ", errno = " << m_errno;
    else
        out << ", message too big, length = " << m_length;
    return out.str();
}

Result Out::read(std::string& message) {
    MutexPtr mutex = m_readMutex;
    Lock lock(mutex);
    Result result;
    unsigned char header[4] = {0, 0, 0, 0};
    result.m_moved = moveAll(sizeof header, result.m_errno, [&](size_t at, size_t left) {
        return readData(header + at, left);
    });
    // The header is copied as raw bytes, so the length is in host byte order; a short header
    // leaves the unread bytes zero and m_moved below 4.
    std::memcpy(&result.m_length, header, sizeof header);
    // A too-big or short header stops here with piece LENGTH, so success() is false and message is
    // left untouched; a length of 5000, for example, makes tooBig() true.
    if (result.m_length <= MaxFrameLength && result.m_moved == 4) {
        // The spare byte holds the terminator that assign reads up to.
        std::unique_ptr<char[]> buffer(new char[result.m_length + 1]);
        result.m_piece = Result::MESSAGE;
        result.m_moved = moveAll(result.m_length, result.m_errno, [&](size_t at, size_t left) {
            return readData(buffer.get() + at, left);
        });
        buffer[result.m_length] = '\0';
        // assign stops at the first NUL, so a body holding a zero byte is cut short there.
        message.assign(buffer.get());
    }
    return result;
}

Result In::write(const std::string& message) {
    MutexPtr mutex = m_writeMutex;
    Lock lock(mutex);
    Result result;
    // Clamping to 32 bits keeps a huge text reported as tooBig() instead of wrapping to a small
    // length.
    result.m_length = static_cast<uint32_t>(message.size() > 0xffffffffu ? 0xffffffffu : message.size());
    if (message.size() > MaxFrameLength)
        return result;
    unsigned char header[4];
    std::memcpy(header, &result.m_length, sizeof header);
    result.m_moved = moveAll(sizeof header, result.m_errno, [&](size_t at, size_t left) {
        return writeData(header + at, left);
    });
    // The body follows only a complete header; otherwise the result stays at piece LENGTH.
    if (result.m_moved == 4) {
        result.m_piece = Result::MESSAGE;
        result.m_moved = moveAll(message.size(), result.m_errno, [&](size_t at, size_t left) {
            return writeData(message.data() + at, left);
        });
    }
    return result;
}

} // namespace Stream
} // namespace W4
