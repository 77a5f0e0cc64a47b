// What the service listens on for its TLS and TCP accounts, with either
// engine: a TLS account, which has no certificate to serve with, opens no
// listener, and a connection to any listening TCP port of the service (or
// of its SIP helper) that sends nothing is closed within the bound.
#include "W4PJSIPServiceFixture.h"
#include "W4TlsSipPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>

using W4Test::FakeEngineService;
using W4Test::PJSIPService;
using W4Test::TlsSipPeer;

namespace {

// How long the service may keep a connection on which nothing came, with
// room for a loaded machine.
const auto IdleBound = std::chrono::seconds(30);
const auto Slack = std::chrono::seconds(10);

struct Listener {
    bool ipv6 = false;
    std::string address; // as the kernel prints it in /proc/<pid>/net/tcp*
    unsigned port = 0;

    bool operator<(const Listener& other) const {
        return std::tie(ipv6, address, port) < std::tie(other.ipv6, other.address, other.port);
    }
    std::string text() const { return (ipv6 ? "tcp6 " : "tcp ") + address + ":" + std::to_string(port); }
};

// The socket inodes the process holds.
std::set<std::string> socketInodes(pid_t pid) {
    std::set<std::string> inodes;
    const boost::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
        const std::string target = boost::filesystem::read_symlink(it->path(), error).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// The listening TCP sockets the processes hold.
std::set<Listener> listeners(const std::vector<pid_t>& pids) {
    std::set<Listener> found;
    for (pid_t pid : pids) {
        const std::set<std::string> inodes = socketInodes(pid);
        for (const bool ipv6 : {false, true}) {
            std::ifstream table("/proc/" + std::to_string(pid) + "/net/" + (ipv6 ? "tcp6" : "tcp"));
            std::string line;
            std::getline(table, line);
            while (std::getline(table, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
                fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
                if (state != "0A" || !inodes.count(inode))
                    continue;
                const std::size_t colon = local.find(':');
                found.insert({ipv6, local.substr(0, colon), static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16))});
            }
        }
    }
    return found;
}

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

std::string describe(const std::set<Listener>& all) {
    std::string text;
    for (const Listener& l : all)
        text += (text.empty() ? "" : ", ") + l.text();
    return text.empty() ? "none" : text;
}

struct Rig {
    explicit Rig(const std::string& engine)
        : engine(engine), ca(dir / "ca"), server(ca.issue("server")), peer(dir, server, ""),
          service(ca.certificate(), {{"W4_CPSDK_CONTROL_SOCKET", "../sdk.sock"}}) {}

    std::string phone() {
        return FakeEngineService::unquoted(
            service.post("softphone", "createPhone",
                         R"({"contextId":"c1","engine":")" + engine + R"(","version":"1.4090.0"})"));
    }

    // The service, and the SIP helper of the engine "counterpath" once it
    // runs.
    std::vector<pid_t> processes() {
        std::vector<pid_t> pids{service.client.pid()};
        if (engine == "counterpath") {
            const std::string answer = W4Test::socketCommand((service.dir / "sdk.sock").string(), "helper-pid");
            if (answer.rfind("ok ", 0) == 0)
                pids.push_back(static_cast<pid_t>(std::stol(answer.substr(3))));
        }
        return pids;
    }

    bool registered(const std::string& phone, const std::string& user, const std::string& domain,
                    const std::string& protocol) {
        const std::string account = service.account(phone, user, "secret", domain, protocol);
        return account != "null" && service.post(account, "register") == "true" &&
               service.waitState(account, "registered");
    }

    std::string engine;
    W4Test::TempDir dir;
    W4Test::CertificateAuthority ca;
    W4Test::CertificateAuthority::Issued server;
    TlsSipPeer peer;
    PJSIPService service;
};

class ServiceListeners : public ::testing::TestWithParam<std::string> {};

} // namespace

// A TLS account registers without anything new listening: the service has
// no certificate of its own, so a TLS listener could serve no client.
TEST_P(ServiceListeners, ATlsAccountOpensNoListener) {
    Rig rig(GetParam());
    ASSERT_TRUE(rig.ca.ok() && rig.server.ok);
    ASSERT_TRUE(rig.peer.started) << rig.peer.log();
    ASSERT_EQ(W4Test::Ready, rig.service.ready);
    const std::string phone = rig.phone();
    ASSERT_NE("null", phone);
    const std::set<Listener> before = listeners(rig.processes());

    ASSERT_TRUE(rig.registered(phone, "alice", rig.peer.tlsAddress(), "tls")) << rig.service.logText();
    EXPECT_EQ(describe(before), describe(listeners(rig.processes())));
    EXPECT_EQ(0, rig.service.stop());
}

// With a TLS and a TCP account registered, a connection to every listening
// TCP port that sends nothing is closed by the service within the bound.
TEST_P(ServiceListeners, CloseAConnectionThatSendsNothingWithinTheBound) {
    Rig rig(GetParam());
    ASSERT_TRUE(rig.ca.ok() && rig.server.ok);
    ASSERT_TRUE(rig.peer.started) << rig.peer.log();
    ASSERT_EQ(W4Test::Ready, rig.service.ready);
    const std::string phone = rig.phone();
    ASSERT_NE("null", phone);
    ASSERT_TRUE(rig.registered(phone, "alice", rig.peer.tlsAddress(), "tls")) << rig.service.logText();
    ASSERT_TRUE(rig.registered(phone, "bob", rig.peer.tcpAddress(), "tcp")) << rig.service.logText();

    const std::set<Listener> all = listeners(rig.processes());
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
            << " s; listening: " << describe(all);
    EXPECT_EQ(0, rig.service.stop());
}

INSTANTIATE_TEST_SUITE_P(Engines, ServiceListeners, ::testing::Values("pjsip", "counterpath"));
