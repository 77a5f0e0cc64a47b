/*
 * Holds one frame's length field and payload for the app streams' asynchronous reads and gathered
 * writes, and renders byte ranges as a hex dump for log lines. A read fills lengthBuffer() first;
 * messageBuffer() then sizes the payload from that length, so it is called only after the length
 * has arrived.
 */
#include "W4AsyncAppStreamBuffer.h"

#include <algorithm>
#include <cctype>
#include <iomanip>
#include <sstream>

namespace W4 {
namespace Async {
namespace AppStream {

Buffer::Buffer() = default;

// The length is the vector's size, so data() sends a header that matches the payload.
Buffer::Buffer(const std::vector<char>& data) : m_data(data), m_length(static_cast<uint32_t>(data.size())) {}

Buffer::~Buffer() = default;

std::string Buffer::message() const {
    return std::string(m_data.begin(), m_data.end());
}

boost::asio::mutable_buffer Buffer::lengthBuffer() {
    return boost::asio::buffer(&m_length, sizeof m_length);
}

boost::asio::mutable_buffer Buffer::messageBuffer() {
    // A length of 0 or above MAX_LENGTH gives an empty range, so the read of the body completes at
    // once with nothing read.
    if (!isLengthValid()) {
        m_data.clear();
        return boost::asio::mutable_buffer();
    }
    m_data.resize(m_length);
    return boost::asio::buffer(m_data);
}

bool Buffer::isLengthValid() const {
    return m_length >= 1 && m_length <= MAX_LENGTH;
}

Buffer::ConstBuffers Buffer::data() const {
    return {boost::asio::buffer(&m_length, sizeof m_length), boost::asio::buffer(m_data)};
}

uint32_t Buffer::length() const {
    return m_length;
}

boost::asio::mutable_buffer Buffer::loggedHead(size_t count) {
    // Example: count 200 on a 100-byte payload shows 64 bytes.
    const size_t shown = std::min(std::min(count, m_data.size()), LOGGED_BYTES);
    return boost::asio::buffer(m_data.data(), shown);
}

void Buffer::release() {
    // Swapping with an empty vector frees the capacity, which clear() would keep.
    std::vector<char>().swap(m_data);
}

void printRawBuffer(std::ostream& out, const unsigned char* begin, const unsigned char* end) {
    std::ostringstream hex;
    std::ostringstream chars;
    hex << std::hex << std::setfill('0');
    int i = 0;
    auto flushLine = [&](int last) {
        // Pads a short last line so that its character column lines up: a full line (last 15) gets
        // 4 spaces, a line with last 2 gets 39 + 3 + 4 = 46.
        out << std::endl
            << hex.str() << std::string(3 * (15 - last) + (15 - last) / 4 + 4, ' ') << chars.str();
        hex.str(std::string());
        chars.str(std::string());
    };
    for (const unsigned char* byte = begin; byte != end; ++byte) {
        if (i == 16) {
            flushLine(15);
            i = 0;
        }
        if (i == 4 || i == 8 || i == 12)
            hex << ' ';
        hex << std::setw(2) << static_cast<unsigned>(*byte) << ' ';
        chars << (std::isprint(*byte) ? static_cast<char>(*byte) : '.');
        ++i;
    }
    if (i > 0)
        flushLine(i - 1);
}

std::ostream& operator<<(std::ostream& out, const boost::asio::mutable_buffer& buffer) {
    const auto* begin = static_cast<const unsigned char*>(buffer.data());
    printRawBuffer(out, begin, begin + buffer.size());
    return out;
}

} // namespace AppStream
} // namespace Async
} // namespace W4
