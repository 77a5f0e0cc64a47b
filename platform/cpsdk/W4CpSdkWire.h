// Messages between the SDK and its SIP helper program.
//
// They travel over a SOCK_SEQPACKET socket pair, one message per packet. A
// message is a list of texts: each is a 4-byte length in host byte order and
// that many bytes. The first text names the message, the rest are its fields.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

namespace W4 {
namespace CpSdk {
namespace Wire {

// The SDK's liveness check, answered at once with the same field; and the
// helper's outcome of an operation on a conversation: operation,
// conversation, success flag, failure text.
constexpr const char* Ping = "ping";
constexpr const char* Pong = "pong";
constexpr const char* Result = "result";

// Largest packet either side sends or accepts.
constexpr size_t MaxMessage = 65536;

// The most DTMF tones of a conversation that wait in the helper for room in
// the media stack's queue. The SDK counts them: those it sent ("dtmf", the
// tones of one request as a text of their characters, "0123456789*#ABCD"),
// less those the helper reports gone from its queue ("dtmf-out", the
// number sent on into the media stack or dropped), so that it refuses
// tones that would not fit, and the helper's queue never overflows.
constexpr size_t MaxWaitingTones = 1024;
constexpr const char* ToneCharacters = "0123456789*#ABCD";

class Message {
public:
    Message() = default;
    explicit Message(const std::string& name) { m_fields.push_back(name); }

    Message& add(const std::string& text) {
        m_fields.push_back(text);
        return *this;
    }
    Message& add(std::uint64_t number) { return add(std::to_string(number)); }
    Message& add(std::int64_t number) { return add(std::to_string(number)); }
    Message& add(std::uint32_t number) { return add(static_cast<std::uint64_t>(number)); }
    Message& add(std::int32_t number) { return add(static_cast<std::int64_t>(number)); }
    Message& add(bool flag) { return add(std::string(flag ? "1" : "0")); }

    const std::string& name() const {
        static const std::string none;
        return m_fields.empty() ? none : m_fields[0];
    }
    size_t size() const { return m_fields.empty() ? 0 : m_fields.size() - 1; }
    // Field i (from 0, after the name); empty when missing.
    std::string text(size_t i) const { return i + 1 < m_fields.size() ? m_fields[i + 1] : std::string(); }
    std::uint32_t number(size_t i) const { return static_cast<std::uint32_t>(std::strtoull(text(i).c_str(), nullptr, 10)); }
    std::int32_t integer(size_t i) const { return static_cast<std::int32_t>(std::strtoll(text(i).c_str(), nullptr, 10)); }
    bool flag(size_t i) const { return text(i) == "1"; }

    std::string encode() const {
        std::string out;
        for (const std::string& field : m_fields) {
            const std::uint32_t length = static_cast<std::uint32_t>(field.size());
            out.append(reinterpret_cast<const char*>(&length), sizeof length);
            out += field;
        }
        return out;
    }

    // False when the bytes are not a list of texts.
    bool decode(const char* data, size_t size) {
        m_fields.clear();
        size_t at = 0;
        while (at < size) {
            std::uint32_t length = 0;
            if (size - at < sizeof length)
                return false;
            std::memcpy(&length, data + at, sizeof length);
            at += sizeof length;
            if (length > size - at)
                return false;
            m_fields.emplace_back(data + at, length);
            at += length;
        }
        return !m_fields.empty();
    }

private:
    std::vector<std::string> m_fields;
};

// Sends one message; false when the socket is gone or the message too large.
inline bool send(int fd, const Message& message) {
    const std::string bytes = message.encode();
    if (bytes.size() > MaxMessage)
        return false;
    ssize_t sent;
    do
        sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(bytes.size());
}

// Receives one message: 1 when read, 0 at the end of the peer, -1 on a bad
// packet (which is skipped) or an error.
inline int receive(int fd, Message& message) {
    std::vector<char> buffer(MaxMessage);
    ssize_t got;
    do
        got = ::recv(fd, buffer.data(), buffer.size(), 0);
    while (got < 0 && errno == EINTR);
    if (got == 0)
        return 0;
    if (got < 0)
        return errno == EAGAIN ? -1 : 0;
    return message.decode(buffer.data(), static_cast<size_t>(got)) ? 1 : -1;
}

} // namespace Wire
} // namespace CpSdk
} // namespace W4
