// What the service listens on for its TLS and TCP accounts, with either
// engine: a TLS account, which has no certificate to serve with, opens no
// listener, and a connection to any listening TCP port of the service (or
// of its SIP helper) that sends nothing is closed within the bound.
#include "W4ServiceListeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

using W4Test::Listener;
using W4Test::ListenerRig;

namespace {

// How long the service may keep a connection on which nothing came, with
// room for a loaded machine.
const auto IdleBound = std::chrono::seconds(30);
const auto Slack = std::chrono::seconds(10);

// A connection that sends nothing to a listener, on loopback when it
// listens on every address.
class IdleConnection {
public:
    explicit IdleConnection(const Listener& listener) {
        m_fd = ::socket(listener.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (listener.ipv6) {
            sockaddr_in6 remote{};
            remote.sin6_family = AF_INET6;
            remote.sin6_port = htons(static_cast<uint16_t>(listener.port));
            remote.sin6_addr = in6addr_loopback;
            m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
        } else {
            sockaddr_in remote{};
            remote.sin_family = AF_INET;
            remote.sin_port = htons(static_cast<uint16_t>(listener.port));
            const uint32_t bound = static_cast<uint32_t>(std::stoul(listener.address, nullptr, 16));
            remote.sin_addr.s_addr = bound ? bound : htonl(INADDR_LOOPBACK); // as printed: network order
            m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
        }
    }
    ~IdleConnection() { ::close(m_fd); }
    IdleConnection(const IdleConnection&) = delete;
    IdleConnection& operator=(const IdleConnection&) = delete;

    bool connected() const { return m_connected; }

    // Whether the other side closed it (end of stream or reset); whatever
    // it sent before is read and dropped.
    bool closedByPeer() {
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return false;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return true;
            if (n < 0)
                return false;
        }
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

class ServiceListeners : public ::testing::TestWithParam<std::string> {};

} // namespace

// A TLS account registers without anything new listening: the service has
// no certificate of its own, so a TLS listener could serve no client.
TEST_P(ServiceListeners, ATlsAccountOpensNoListener) {
    ListenerRig rig(GetParam());
    ASSERT_EQ("", rig.problem());
    const std::string phone = rig.phone();
    ASSERT_NE("null", phone);
    const std::set<Listener> before = W4Test::listeners(rig.processes());

    ASSERT_TRUE(rig.registered(phone, "alice", rig.peer.tlsAddress(), "tls")) << rig.service.logText();
    EXPECT_EQ(W4Test::describe(before), W4Test::describe(W4Test::listeners(rig.processes())));
    EXPECT_EQ(0, rig.service.stop());
}

// With a TLS and a TCP account registered, a connection to every listening
// TCP port that sends nothing is closed by the service within the bound.
TEST_P(ServiceListeners, CloseAConnectionThatSendsNothingWithinTheBound) {
    ListenerRig rig(GetParam());
    ASSERT_EQ("", rig.problem());
    const std::string phone = rig.phone();
    ASSERT_NE("null", phone);
    ASSERT_TRUE(rig.registered(phone, "alice", rig.peer.tlsAddress(), "tls")) << rig.service.logText();
    ASSERT_TRUE(rig.registered(phone, "bob", rig.peer.tcpAddress(), "tcp")) << rig.service.logText();

    const std::set<Listener> all = W4Test::listeners(rig.processes());
    ASSERT_FALSE(all.empty()) << "the TCP account listens";
    std::vector<std::pair<Listener, std::unique_ptr<IdleConnection>>> idle;
    for (const Listener& listener : all) {
        idle.emplace_back(listener, std::unique_ptr<IdleConnection>(new IdleConnection(listener)));
        ASSERT_TRUE(idle.back().second->connected()) << listener.text();
    }
    const auto opened = std::chrono::steady_clock::now();
    W4Test::waitFor(
        [&] {
            for (auto& entry : idle)
                if (!entry.second->closedByPeer())
                    return false;
            return true;
        },
        IdleBound + Slack);
    for (auto& entry : idle)
        EXPECT_TRUE(entry.second->closedByPeer())
            << entry.first.text() << " still open after "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - opened).count()
            << " s; listening: " << W4Test::describe(all);
    EXPECT_EQ(0, rig.service.stop());
}

INSTANTIATE_TEST_SUITE_P(Engines, ServiceListeners, ::testing::Values("pjsip", "counterpath"));
