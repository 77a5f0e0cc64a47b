#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace W4 {
namespace Async {
namespace AppStream {

// One frame in memory: a 4-byte length in host byte order and the payload.
// The receiving side reads the length straight into lengthBuffer(), which
// decides by isLengthValid() whether a payload is read at all.
class Buffer {
public:
    using Shared = std::shared_ptr<Buffer>;
    using ConstBuffers = std::vector<boost::asio::const_buffer>;

    static constexpr uint32_t MAX_LENGTH = 1024;
    // How much of a bad frame's payload a log line shows at most.
    static constexpr size_t LOGGED_BYTES = 64;

    Buffer();
    explicit Buffer(const std::vector<char>& data);
    virtual ~Buffer();

    // A copy of the payload bytes.
    virtual std::string message() const;
    // The 4 bytes of the length field.
    virtual boost::asio::mutable_buffer lengthBuffer();
    // The payload sized to the length field when that is valid; otherwise the
    // payload is emptied and the range is empty.
    virtual boost::asio::mutable_buffer messageBuffer();
    virtual bool isLengthValid() const;
    // The length field, then the payload, for one gathered write.
    virtual ConstBuffers data() const;
    virtual uint32_t length() const;

    // At most the first LOGGED_BYTES of the first count bytes of the payload,
    // for a log line that must not carry a whole body.
    boost::asio::mutable_buffer loggedHead(size_t count);
    // Frees the payload's memory at once.
    void release();

protected:
    std::vector<char> m_data;
    uint32_t m_length = 0;
};

// Hex dump, 16 bytes a line with a character column; begins with an end of
// line and does not end with one.
void printRawBuffer(std::ostream& out, const unsigned char* begin, const unsigned char* end);
std::ostream& operator<<(std::ostream& out, const boost::asio::mutable_buffer& buffer);

} // namespace AppStream
} // namespace Async
} // namespace W4
