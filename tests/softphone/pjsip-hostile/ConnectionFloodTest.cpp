// A peer on the network opens TCP connections to the service's SIP
// listeners (or its SIP helper's) at a steady pace, each sending a
// keep-alive, one OPTIONS or a line that does not parse, then keeping it
// open: calls still go out and come in right after, and the connections are
// closed soon, so that the process holds a few hundred descriptors at most.
#include "W4ServiceListeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using W4Test::Listener;
using W4Test::ListenerRig;

namespace {

const unsigned FloodConnections = 1100;
const auto FloodPace = std::chrono::microseconds(1000000 / 150);
// The most descriptors either process may hold once the flood is over.
const std::size_t DescriptorBound = 300;

// A TCP socket to 127.0.0.1:port, closed at the end.
class Connection {
public:
    // Connects without blocking: a listener whose queue is full leaves it
    // pending.
    explicit Connection(unsigned port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(port));
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    }
    ~Connection() { ::close(m_fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends the text once connected within the time; whether all of it went.
    bool send(const std::string& text, std::chrono::milliseconds timeout) {
        pollfd p{m_fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 || (p.revents & (POLLERR | POLLHUP)))
            return false;
        return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    // What arrives within the time, until a text that matches.
    std::string receiveUntil(const std::regex& match, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        std::string text;
        while (!std::regex_search(text, match)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                break;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    unsigned localPort() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }

private:
    int m_fd = -1;
};

std::string options(unsigned i) {
    const std::string n = std::to_string(i);
    return "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:9;branch=z9hG4bK-flood-" + n +
           "\r\nMax-Forwards: 70\r\nFrom: <sip:flood@127.0.0.1>;tag=f" + n +
           "\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: flood-" + n +
           "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

// What a flooding connection sends before it goes quiet.
std::string floodPayload(unsigned i) {
    switch (i % 3) {
    case 0: return "\r\n\r\n";
    case 1: return options(i);
    default: return "this line is no SIP at all\r\n\r\n";
    }
}

std::string invite(unsigned servicePort, const Connection& from) {
    const std::string local = "127.0.0.1:" + std::to_string(from.localPort());
    const std::string sdp = "v=0\r\no=carol 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
    return "INVITE sip:bob@127.0.0.1:" + std::to_string(servicePort) + ";transport=tcp SIP/2.0\r\nVia: SIP/2.0/TCP " +
           local + ";branch=z9hG4bK-after-flood\r\nMax-Forwards: 70\r\nFrom: <sip:carol@" + local +
           ">;tag=after-flood\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: after-flood@127.0.0.1\r\nCSeq: 1 INVITE\r\n"
           "Contact: <sip:carol@" + local + ";transport=tcp>\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

std::size_t descriptors(pid_t pid) {
    std::size_t count = 0;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return count;
}

class ConnectionFlood : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(ConnectionFlood, CallsGoThroughAndConnectionsAreClosedSoon) {
    ListenerRig rig(GetParam());
    ASSERT_TRUE(rig.ca.ok() && rig.server.ok);
    ASSERT_TRUE(rig.peer.started) << rig.peer.log();
    ASSERT_EQ(W4Test::Ready, rig.service.ready);
    const std::string phone = rig.phone();
    ASSERT_NE("null", phone);
    const std::string account = rig.service.account(phone, "bob", "secret", rig.peer.tcpAddress(), "tcp");
    ASSERT_NE("null", account);
    ASSERT_EQ("true", rig.service.post(account, "register"));
    ASSERT_TRUE(rig.service.waitState(account, "registered")) << rig.service.logText();

    std::vector<unsigned> ports;
    for (const Listener& listener : W4Test::listeners(rig.processes()))
        if (!listener.ipv6)
            ports.push_back(listener.port);
    ASSERT_FALSE(ports.empty()) << "the TCP account listens";

    const auto began = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Connection>> flood;
    for (unsigned i = 0; i < FloodConnections; ++i) {
        std::this_thread::sleep_until(began + i * FloodPace);
        flood.emplace_back(new Connection(ports[i % ports.size()]));
        flood.back()->send(floodPayload(i), std::chrono::milliseconds(2));
    }

    // A call goes out to the registrar (the engine "counterpath" places
    // none), and one comes in over a new connection to the listener and
    // rings, each within 10 s.
    const auto calls = std::chrono::steady_clock::now();
    const auto left = [&] {
        return std::max(std::chrono::milliseconds(1000),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::seconds(10) - (std::chrono::steady_clock::now() - calls)));
    };
    if (GetParam() == "pjsip") {
        const std::string call =
            rig.service.post(account, "dial", R"({"username":"carol","domain":")" + rig.peer.tcpAddress() + "\"}");
        EXPECT_NE("null", call);
        EXPECT_TRUE(W4Test::waitFor(
            [&] {
                const std::vector<std::string> requests = rig.peer.requestsReceived();
                return std::find(requests.begin(), requests.end(), "INVITE") != requests.end();
            },
            left()))
            << "no INVITE reached the peer";
    }

    Connection caller(ports.front());
    ASSERT_TRUE(caller.send(invite(ports.front(), caller), std::chrono::seconds(5)));
    EXPECT_NE("", rig.service.waitEvent(R"("name":"incomingCall","objectId":")" + account, left()))
        << "no incoming call";
    const std::string answers = caller.receiveUntil(std::regex("SIP/2.0 (18[03]|[2-6][0-9][0-9]) "), left());
    EXPECT_TRUE(std::regex_search(answers, std::regex("SIP/2.0 18[03] "))) << answers;

    std::this_thread::sleep_until(began + std::chrono::seconds(60));
    for (pid_t pid : rig.processes())
        EXPECT_LE(descriptors(pid), DescriptorBound) << "process " << pid << " 60 s after the flood began";
    EXPECT_EQ(0, rig.service.stop());
}

INSTANTIATE_TEST_SUITE_P(Engines, ConnectionFlood, ::testing::Values("pjsip", "counterpath"));
