// SIP messages of every size a UDP datagram can carry, over UDP and TCP,
// against both engines' SIP stacks (the pjsip engine's and the counterpath
// engine's SIP helper) over the service's pipes: a raw SIP peer of the
// test's own registers the account and calls it with a large INVITE, and
// raw TCP connections send large, oversized or no messages.

#include "W4EngineRig.h"
#include "W4Kamailio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

using W4Test::CallService;
using W4Test::EngineService;
using W4Test::Kamailio;
using W4Test::RawSipPeer;
using W4Test::SipMessage;

namespace {

using Clock = std::chrono::steady_clock;

// A TCP connection to the service on loopback.
class Connection {
public:
    explicit Connection(unsigned port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(static_cast<uint16_t>(port));
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
        m_localPort = ntohs(local.sin_port);
    }
    ~Connection() { ::close(m_fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return m_connected; }
    unsigned localPort() const { return m_localPort; }

    // Sends all of it, or as much as the service takes within 5 s.
    bool send(const std::string& data) {
        size_t sent = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (sent < data.size() && Clock::now() < deadline) {
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return sent == data.size();
    }

    // Reads until a final response, the connection's end or the timeout;
    // the status code of the final response, else 0. closed tells whether
    // the service closed the connection.
    int finalAnswer(std::chrono::milliseconds timeout, bool* closed = nullptr) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            for (size_t at = 0; (at = m_stream.find("SIP/2.0 ", at)) != std::string::npos; at += 8)
                if ((at == 0 || m_stream[at - 1] == '\n') && at + 11 <= m_stream.size()) {
                    const int code = std::atoi(m_stream.substr(at + 8, 3).c_str());
                    if (code >= 200) {
                        m_stream.erase(0, at + 11);
                        return code;
                    }
                }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return 0;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return 0;
            char buffer[65536];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (closed)
                    *closed = true;
                return 0;
            }
            m_stream.append(buffer, static_cast<size_t>(n));
        }
    }

    // Whether the service closes the connection within the timeout.
    bool closedWithin(std::chrono::milliseconds timeout) {
        bool closed = false;
        const auto deadline = Clock::now() + timeout;
        while (!closed && Clock::now() < deadline)
            finalAnswer(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), &closed);
        return closed;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    unsigned m_localPort = 0;
    std::string m_stream;
};

// An OPTIONS over TCP to the service, with a header of filler bytes making
// it size bytes long.
std::string options(unsigned port, unsigned localPort, const std::string& branch, size_t size) {
    std::string head = "OPTIONS sip:127.0.0.1:" + std::to_string(port) + ";transport=tcp SIP/2.0\r\n" +
                       "Via: SIP/2.0/TCP 127.0.0.1:" + std::to_string(localPort) + ";branch=z9hG4bK" + branch +
                       ";rport\r\nMax-Forwards: 70\r\nTo: <sip:127.0.0.1:" + std::to_string(port) +
                       ">\r\nFrom: <sip:tester@127.0.0.1>;tag=" + branch + "\r\nCall-ID: " + branch +
                       "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n";
    const std::string filler = "X-Filler: ";
    const size_t rest = head.size() + filler.size() + 4;
    head += filler + std::string(size > rest ? size - rest : 1, 'f') + "\r\n\r\n";
    return head;
}

} // namespace

class LargeMessages : public ::testing::TestWithParam<std::string> {};

// A 12 KB INVITE over UDP whose audio offer follows 11 KB of SDP reaches the
// client whole, and the client's accept answers the offer with audio.
TEST_P(LargeMessages, UdpInviteOf12KbIsTakenWhole) {
    EngineService rig(GetParam());
    CallService& service = rig.service;
    RawSipPeer peer;
    ASSERT_TRUE(peer.bound());
    const std::string account = service.account(rig.phone, "alice", "secret", peer.address(), "udp");
    ASSERT_EQ("true", service.post(account, "register"));
    SipMessage reg;
    ASSERT_TRUE(peer.waitFor(reg, std::chrono::seconds(10), [](const SipMessage& m) { return m.method() == "REGISTER"; }));
    ASSERT_TRUE(peer.send(reg.fromPort, W4Test::registered(reg, "3600")));
    ASSERT_TRUE(service.waitState(account, "registered"));
    std::smatch contact;
    const std::string contactText = reg.header("Contact");
    ASSERT_TRUE(std::regex_search(contactText, contact, std::regex(R"(@127\.0\.0\.1:(\d+))"))) << contactText;
    const unsigned servicePort = std::stoul(contact[1]);

    // From the registrar's own address, as the account's admission asks.
    const std::string port = std::to_string(peer.port());
    std::string sdp = "v=0\no=caller 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n";
    for (int i = 0; i < 11; ++i)
        sdp += "a=x-filler-" + std::to_string(i) + ":" + std::string(1040, 'a' + i) + "\n";
    const size_t offerAt = sdp.size();
    sdp += "m=audio 40000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n"
           "a=fmtp:101 0-15\na=sendrecv\n";
    ASSERT_GT(offerAt, 11000u);
    const std::string invite = "INVITE sip:alice@127.0.0.1:" + std::to_string(servicePort) +
                               " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + port +
                               ";branch=z9hG4bKbig1;rport\nMax-Forwards: 70\nFrom: <sip:caller@127.0.0.1:" + port +
                               ">;tag=big1\nTo: <sip:alice@127.0.0.1>\nCall-ID: big-invite@127.0.0.1\n"
                               "CSeq: 1 INVITE\nContact: <sip:caller@127.0.0.1:" + port +
                               ">\nContent-Type: application/sdp\nContent-Length: @\n\n" + sdp;
    ASSERT_GT(invite.size(), 12000u);
    ASSERT_LT(invite.size(), 13500u);
    ASSERT_TRUE(peer.send(servicePort, invite));

    const std::string call = service.incomingCall(account);
    ASSERT_EQ(0u, call.rfind("call-", 0)) << service.logText();
    EXPECT_EQ("true", service.post(call, "accept"));
    SipMessage ok;
    ASSERT_TRUE(peer.waitFor(ok, std::chrono::seconds(10), [](const SipMessage& m) {
        return m.code() >= 200 && m.header("CSeq") == "1 INVITE";
    }));
    EXPECT_EQ(200, ok.code());
    // The answer to the offer: the offered PCMU and telephone events only,
    // on a port of the service's own.
    std::smatch media;
    ASSERT_TRUE(std::regex_search(ok.text, media, std::regex(R"(m=audio (\d+) RTP/AVP ([0-9 ]+)\r\n)"))) << ok.text;
    EXPECT_NE("0", media.str(1));
    EXPECT_EQ("0 101", media.str(2)) << ok.text;
    ASSERT_TRUE(peer.send(servicePort, "ACK sip:alice@127.0.0.1:" + std::to_string(servicePort) +
                                           " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + port +
                                           ";branch=z9hG4bKbig2;rport\nMax-Forwards: 70\nFrom: <sip:caller@127.0.0.1:" +
                                           port + ">;tag=big1\nTo: " + ok.header("To") +
                                           "\nCall-ID: big-invite@127.0.0.1\nCSeq: 1 ACK\nContent-Length: 0\n\n"));
    EXPECT_TRUE(service.waitState(call, "accepted"));
    EXPECT_EQ(R"("accepted")", service.get(call, "state"));
    EXPECT_EQ("true", service.post(call, "hangup"));
    SipMessage bye;
    EXPECT_TRUE(peer.waitFor(bye, std::chrono::seconds(10), [](const SipMessage& m) { return m.method() == "BYE"; }));
    EXPECT_EQ(0, service.stop());
}

// Over TCP: a 12 KB request gets its final answer; a message past the
// largest (64 KB) closes the connection instead of leaving it out of step,
// and the listener serves the next connection.
TEST_P(LargeMessages, TcpRequestsUpToTheLimitAreAnsweredAndBeyondItTheConnectionCloses) {
    W4Test::TempDir dir;
    Kamailio kamailio(dir / "kamailio", Kamailio::Options());
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    EngineService rig(GetParam());
    CallService& service = rig.service;
    const std::string account = service.account(rig.phone, "bob", "secret", kamailio.address(), "tcp");
    ASSERT_EQ("true", service.post(account, "register"));
    ASSERT_TRUE(service.waitState(account, "registered")) << kamailio.log();
    const unsigned port = rig.tcpListener();
    ASSERT_NE(0u, port);

    struct Case {
        size_t size;
        int answer; // 0: the connection is closed
    };
    const Case cases[] = {{3900, 200}, {4000, 200}, {12000, 200}, {60000, 200}, {70000, 0}};
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Connection connection(port);
        ASSERT_TRUE(connection.connected());
        const std::string branch = "size" + std::to_string(++serial);
        const std::string request = options(port, connection.localPort(), branch, c.size);
        ASSERT_EQ(c.size, request.size());
        connection.send(request);
        bool closed = false;
        EXPECT_EQ(c.answer, connection.finalAnswer(std::chrono::seconds(5), &closed));
        if (c.answer == 0) {
            EXPECT_TRUE(closed || connection.closedWithin(std::chrono::seconds(5)));
        } else {
            // The connection is still in step: the next request on it is
            // answered too.
            connection.send(options(port, connection.localPort(), branch + "b", 500));
            EXPECT_EQ(200, connection.finalAnswer(std::chrono::seconds(5)));
        }
    }
    EXPECT_EQ(R"("registered")", service.get(account, "state"));
    EXPECT_EQ(0, service.stop());
}

// Incoming TCP connections that send no message are closed within the
// bound (10 s), whether they send nothing or part of a message.
TEST_P(LargeMessages, TcpConnectionsWithoutAMessageAreClosed) {
    W4Test::TempDir dir;
    Kamailio kamailio(dir / "kamailio", Kamailio::Options());
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    EngineService rig(GetParam());
    CallService& service = rig.service;
    const std::string account = service.account(rig.phone, "bob", "secret", kamailio.address(), "tcp");
    ASSERT_EQ("true", service.post(account, "register"));
    ASSERT_TRUE(service.waitState(account, "registered")) << kamailio.log();
    const unsigned port = rig.tcpListener();
    ASSERT_NE(0u, port);

    const auto start = Clock::now();
    Connection silent(port);
    Connection partial(port);
    ASSERT_TRUE(silent.connected() && partial.connected());
    partial.send("OPTIONS sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:1;branch=z9hG4bKpart\r\n");
    EXPECT_TRUE(silent.closedWithin(std::chrono::seconds(16)));
    EXPECT_TRUE(partial.closedWithin(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(16) - (Clock::now() - start))));
    // Not before the bound.
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(9));
    EXPECT_EQ(R"("registered")", service.get(account, "state"));
    EXPECT_EQ(0, service.stop());
}

INSTANTIATE_TEST_SUITE_P(SipStack, LargeMessages, ::testing::Values("pjsip", "counterpath"));
