// A UDP socket on a free loopback port that keeps every RTP packet sent to
// it; tests point a peer's SDP at it to see what the other side sends,
// e.g. the RFC 2833 digits of a call.
#pragma once

#include "W4PeerChild.h"

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace W4Test {

struct RtpPacket {
    unsigned payloadType = 0;
    bool marker = false;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::vector<std::uint8_t> payload;
};

class RtpCapture {
public:
    // Tries up to 20 ports, each the first of freeLoopbackPortBlock(2), and closes the socket when
    // the bind fails. If none binds, m_fd stays -1, no thread starts and port() returns 0.
    RtpCapture()
    {
        for (int attempt = 0; attempt < 20 && m_fd < 0; ++attempt) {
            unsigned port = freeLoopbackPortBlock(2);
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(std::uint16_t(port));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                m_fd = fd;
                m_port = port;
            } else {
                ::close(fd);
            }
        }
        if (m_fd >= 0)
            m_thread = std::thread([this] { run(); });
    }
    ~RtpCapture()
    {
        // The flag is set before the join. run() polls with a 50 ms timeout, so it sees the flag
        // within about that long. The socket is closed only after the join, so run() never reads a
        // closed descriptor.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RtpCapture(const RtpCapture&) = delete;
    RtpCapture& operator=(const RtpCapture&) = delete;

    unsigned port() const { return m_port; }

    // Returns a copy taken under the mutex, because run() appends to the list from its own thread.
    std::vector<RtpPacket> packets() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }

    std::set<unsigned> payloadTypes() const
    {
        std::set<unsigned> types;
        for (const auto& packet : packets())
            types.insert(packet.payloadType);
        return types;
    }

    // The RFC 2833 digits carried with payload type `eventType`, one per
    // event (an event's packets share a timestamp; the end packet repeats).
    std::string telephoneEvents(unsigned eventType = 101) const
    {
        // Event codes 0 to 15 index this table, so an event of 10 gives '*'; any higher code gives
        // '?'.
        static const char kDigits[] = "0123456789*#ABCD";
        std::string digits;
        std::set<std::uint32_t> seen;
        for (const auto& packet : packets()) {
            if (packet.payloadType != eventType || packet.payload.size() < 4)
                continue;
            // Only the first packet of each timestamp counts, so an event's repeats and end
            // packets add nothing. Two presses of 5 have different timestamps and give "55".
            if (!seen.insert(packet.timestamp).second)
                continue;
            unsigned event = packet.payload[0];
            digits += event < 16 ? kDigits[event] : '?';
        }
        return digits;
    }

private:
    void run()
    {
        std::vector<std::uint8_t> buffer(2048);
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            // A failed recv (-1), anything shorter than the 12-byte fixed header, and any version
            // other than 2 are dropped.
            if (n < 12 || (buffer[0] >> 6) != 2)
                continue;
            RtpPacket packet;
            packet.marker = buffer[1] & 0x80;
            packet.payloadType = buffer[1] & 0x7f;
            packet.sequence = std::uint16_t(buffer[2] << 8 | buffer[3]);
            packet.timestamp = std::uint32_t(buffer[4]) << 24 | std::uint32_t(buffer[5]) << 16 |
                               std::uint32_t(buffer[6]) << 8 | buffer[7];
            packet.ssrc = std::uint32_t(buffer[8]) << 24 | std::uint32_t(buffer[9]) << 16 |
                          std::uint32_t(buffer[10]) << 8 | buffer[11];
            // The low four bits count the CSRC entries, four bytes each. For a first byte of 0x82,
            // the header is 12 + 8 = 20.
            std::size_t header = 12 + 4 * (buffer[0] & 0x0f);
            if (buffer[0] & 0x10) { // header extension
                // The extension's own 4-byte header must be inside the datagram before its length
                // is read from bytes header+2 and header+3.
                if (std::size_t(n) < header + 4)
                    continue;
                // The length counts 32-bit words. With no CSRCs and a length of 1, the header is
                // 12 + 4 + 4 = 20.
                header += 4 + 4 * std::size_t(buffer[header + 2] << 8 | buffer[header + 3]);
            }
            // A packet shorter than its computed header is dropped.
            if (std::size_t(n) < header)
                continue;
            packet.payload.assign(buffer.begin() + std::ptrdiff_t(header), buffer.begin() + n);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_packets.push_back(std::move(packet));
        }
    }

    int m_fd = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<RtpPacket> m_packets;
};

} // namespace W4Test
