// A datagram from nowhere at the RTP port of an outgoing call that rings
// (its media not started) slows nothing down: OPTIONS round trips to the
// service stay as they were. The engine "pjsip" only: the counterpath
// engine places no calls.
#include "W4AdmissionRig.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

using Admission::Rig;
using Clock = std::chrono::steady_clock;

namespace {

// A UDP socket on loopback, port 0.
struct Socket {
    Socket() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~Socket() {
        if (fd >= 0)
            ::close(fd);
    }
    void send(unsigned to, const std::string& data) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(to));
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // The next datagram that contains the text, or "".
    std::string receive(const std::string& containing, std::chrono::milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        std::vector<char> buffer(65536);
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (::poll(&p, 1, std::max(left, 1)) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                std::string text(buffer.data(), static_cast<size_t>(n));
                if (text.find(containing) != std::string::npos)
                    return text;
            }
        }
        return std::string();
    }
    int fd = -1;
    unsigned port = 0;
};

// The header lines of a request that a response copies.
std::string copied(const std::string& request, const std::string& name) {
    std::smatch line;
    return std::regex_search(request, line, std::regex("\r\n(" + name + ":[^\r]*)\r\n")) ? std::string(line[1]) + "\r\n"
                                                                                       : std::string();
}

// The median of the round trips of OPTIONS sent one after another.
std::chrono::microseconds optionsRoundTrip(const Socket& probe, unsigned servicePort, const std::string& tag) {
    std::vector<std::chrono::microseconds> trips;
    for (int i = 0; i < 21; ++i) {
        const std::string branch = "z9hG4bK" + tag + std::to_string(i);
        const std::string request = "OPTIONS sip:127.0.0.1:" + std::to_string(servicePort) + " SIP/2.0\r\n" +
                                    "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(probe.port) + ";branch=" + branch +
                                    ";rport\r\nFrom: <sip:probe@127.0.0.1>;tag=p\r\nTo: <sip:127.0.0.1>\r\n" +
                                    "Call-ID: " + branch + "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n" +
                                    "Content-Length: 0\r\n\r\n";
        const auto sent = Clock::now();
        probe.send(servicePort, request);
        if (probe.receive(branch, std::chrono::seconds(2)).empty())
            trips.push_back(std::chrono::seconds(2));
        else
            trips.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::sort(trips.begin(), trips.end());
    return trips[trips.size() / 2];
}

} // namespace

TEST(StrayDatagram, AtARingingCallsRtpPortLeavesOptionsRoundTripsAsTheyWere) {
    Rig rig("pjsip");
    ASSERT_TRUE(rig.ready()) << rig.service.ready;
    Socket callee;
    ASSERT_NE(0u, callee.port);
    const std::string call = W4Test::FakeEngineService::unquoted(rig.service.post(
        rig.account, "dial", R"({"username":"bob","domain":"127.0.0.1:)" + std::to_string(callee.port) + "\"}"));
    ASSERT_NE("null", call);
    const std::string invite = callee.receive("INVITE sip:", std::chrono::seconds(10));
    ASSERT_FALSE(invite.empty());
    std::smatch media;
    ASSERT_TRUE(std::regex_search(invite, media, std::regex(R"(m=audio (\d+) )"))) << invite;
    const unsigned rtpPort = std::stoul(media[1]);
    std::smatch via;
    ASSERT_TRUE(std::regex_search(invite, via, std::regex(R"(Via: SIP/2.0/UDP 127\.0\.0\.1:(\d+))"))) << invite;
    const unsigned servicePort = std::stoul(via[1]);
    std::string toLine = copied(invite, "To");
    toLine.insert(toLine.size() - 2, ";tag=callee");
    callee.send(servicePort, "SIP/2.0 180 Ringing\r\n" + copied(invite, "Via") + copied(invite, "From") + toLine +
                                 copied(invite, "Call-ID") + copied(invite, "CSeq") +
                                 "Contact: <sip:bob@127.0.0.1:" + std::to_string(callee.port) +
                                 ">\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(W4Test::waitFor([&] { return rig.service.get(call, "state") == R"("ringing")"; }));

    Socket probe;
    const auto before = optionsRoundTrip(probe, servicePort, "before");
    Socket stranger;
    stranger.send(rtpPort, std::string("\x80\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01stray", 17));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto after = optionsRoundTrip(probe, servicePort, "after");
    EXPECT_LT(after.count(), 20000) << "before " << before.count() << " us, after " << after.count() << " us";
    EXPECT_LT(after.count(), before.count() + 10000) << "before " << before.count() << " us";
    EXPECT_EQ(R"("ringing")", rig.service.get(call, "state"));
    EXPECT_EQ("true", rig.service.post(call, "decline"));
}
