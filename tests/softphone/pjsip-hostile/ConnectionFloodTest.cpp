// A peer on the network opens TCP connections to the service's SIP
// listeners (or its SIP helper's) at a steady pace, each sending a
// keep-alive, one OPTIONS or a line that does not parse, then keeping it
// open: calls still come in and go out right after, and the connections are
// closed soon, so that the process holds a few hundred descriptors at most:
// the bound closes the oldest, and the idle close the rest within 35 s.
#include "W4ServiceListeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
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

    // Whether the other end has closed it (what it sent before is read
    // and dropped).
    bool closedByPeer() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0)
                return true;
            if (got < 0)
                return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        }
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

std::size_t descriptors(pid_t pid) {
    std::size_t count = 0;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return count;
}

// What is left of 10 s from a start, and at least 1 s.
std::chrono::milliseconds within10s(std::chrono::steady_clock::time_point from) {
    return std::max(std::chrono::milliseconds(1000),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::seconds(10) - (std::chrono::steady_clock::now() - from)));
}

class ConnectionFlood : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(ConnectionFlood, CallsGoThroughAndConnectionsAreClosedSoon) {
    ListenerRig rig(GetParam());
    ASSERT_EQ("", rig.problem());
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
    // Those connected at once, which sent their payload during the flood.
    std::vector<Connection*> quiet;
    for (unsigned i = 0; i < FloodConnections; ++i) {
        std::this_thread::sleep_until(began + i * FloodPace);
        flood.emplace_back(new Connection(ports[i % ports.size()]));
        if (flood.back()->send(floodPayload(i), std::chrono::milliseconds(2)))
            quiet.push_back(flood.back().get());
    }

    // A call comes in from the registrar and rings, then one goes out to it
    // (the engine "counterpath" places none), each within 10 s.
    const auto incomingAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.peer.callRegistered());
    const std::string incoming =
        rig.service.waitEvent(R"("name":"incomingCall","objectId":")" + account, within10s(incomingAt));
    std::smatch call;
    ASSERT_TRUE(std::regex_search(incoming, call, std::regex(R"re("data":\["(call-\d+)"\])re")))
        << "no incoming call: " << incoming;
    const std::string callId = call[1];
    EXPECT_TRUE(W4Test::waitFor([&] { return rig.peer.log().find("SIP/2.0 180 ") != std::string::npos; },
                                within10s(incomingAt)))
        << "no 180";
    EXPECT_EQ("true", rig.service.post(callId, "decline"));

    if (GetParam() == "pjsip") {
        EXPECT_TRUE(W4Test::waitFor([&] { return rig.service.get(callId, "state") != "\"ringing\""; }));
        const auto outgoingAt = std::chrono::steady_clock::now();
        EXPECT_NE("null", rig.service.post(account, "dial",
                                           R"({"username":"carol","domain":")" + rig.peer.tcpAddress() + "\"}"));
        EXPECT_TRUE(W4Test::waitFor(
            [&] {
                for (const auto& message : rig.peer.messages())
                    if (message.received && message.method() == "INVITE")
                        return true;
                return false;
            },
            within10s(outgoingAt)))
            << "no INVITE reached the peer";
    }

    std::this_thread::sleep_until(began + std::chrono::seconds(60));
    for (pid_t pid : rig.processes())
        EXPECT_LE(descriptors(pid), DescriptorBound) << "process " << pid << " 60 s after the flood began";
    // The bound keeps the newest connections of each listener; every one
    // that went quiet during the flood (its first 8 s) is closed 30 to 35 s
    // after, however few are left.
    std::size_t open = 0;
    for (Connection* connection : quiet)
        open += connection->closedByPeer() ? 0 : 1;
    EXPECT_FALSE(quiet.empty());
    EXPECT_EQ(0u, open) << "quiet connections still open 60 s after the flood began";
    EXPECT_EQ(0, rig.service.stop());
}

INSTANTIATE_TEST_SUITE_P(Engines, ConnectionFlood, ::testing::Values("pjsip", "counterpath"));
