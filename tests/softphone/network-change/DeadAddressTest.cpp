// A registrar name with two addresses, the first of which drops everything
// sent to it (a registrar made highly available, one of its hosts down): on
// both engines, over UDP and TCP, registering costs one short try at the
// dead address, a dial's INVITE then leaves for the live one at once (the
// engine "pjsip"; "counterpath" places no calls), and the deregistration
// removes the binding where it is; a first server that takes the
// connection and then stays silent or closes it is passed over by a
// REGISTER, while a call's INVITE stays with a server that closes it. The
// laptop resolves
// the name from a hosts file of the test's own, mounted over /etc/hosts in
// a mount namespace of the test's copy.
#include "W4AnsweringSipPeer.h"
#include "W4Kamailio.h"
#include "W4NetworkWorld.h"
#include "W4PeerChild.h"
#include "W4PJSIPServiceFixture.h"
#include "W4TlsSipPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using W4Test::AnsweringSipPeer;
using W4Test::NetworkWorld;

const char* const DeadAddress = "10.9.0.253";
const char* const Name = "pbx.talvo.com";

// The name's addresses for every program this copy starts: the dead one
// first. Only in the copy, which has a mount namespace of its own.
bool mountHosts(const W4Test::TempDir& dir) {
    const std::string hosts = (dir / "hosts").string();
    // The host's own entries stay: its own name is looked up too.
    std::ofstream(hosts) << W4Test::readFile("/etc/hosts") << "\n"
                         << DeadAddress << " " << Name << "\n"
                         << NetworkWorld::RegistrarAddress << " " << Name << "\n";
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

// Sockets at the dead address on the registrar's port that never answer: a
// TCP listener whose one place in its queue is taken by a connection it
// never accepts (the kernel drops every further SYN), a UDP socket nothing
// reads.
struct DeadHost {
    DeadHost(unsigned port) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, DeadAddress, &local.sin_addr);
        const auto address = reinterpret_cast<sockaddr*>(&local);
        tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ok = tcp >= 0 && udp >= 0 && ::bind(tcp, address, sizeof local) == 0 && ::listen(tcp, 0) == 0 &&
             ::bind(udp, address, sizeof local) == 0;
        for (int& filler : fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(filler, address, sizeof local);
        }
    }
    ~DeadHost() {
        for (int fd : {tcp, udp, fillers[0], fillers[1]})
            if (fd >= 0)
                ::close(fd);
    }
    int tcp = -1;
    int udp = -1;
    int fillers[2] = {-1, -1};
    bool ok = false;
};

struct Form {
    const char* name;
    const char* protocol;
    const char* engine;
    // The engine "counterpath" places no calls (incoming only).
    bool dials;
};

void PrintTo(const Form& form, std::ostream* os) {
    *os << form.name;
}

class DeadFirstAddress : public ::testing::TestWithParam<Form> {};

TEST_P(DeadFirstAddress, CostsOneShortTry) {
    if (!W4Test::inNetworkWorld())
        return;
    const Form form = GetParam();
    W4Test::TempDir dir;
    ASSERT_TRUE(mountHosts(dir));
    NetworkWorld world;
    ASSERT_TRUE(world.ok);
    ASSERT_TRUE(world.run(std::string("ip addr add ") + DeadAddress + "/32 dev lo"));
    AnsweringSipPeer peer(NetworkWorld::RegistrarAddress);
    ASSERT_TRUE(peer.ok);
    const std::string port = peer.address().substr(peer.address().rfind(':') + 1);
    DeadHost dead(static_cast<unsigned>(std::stoul(port)));
    ASSERT_TRUE(dead.ok);
    const std::string domain = std::string(Name) + ":" + port;

    auto service = world.inLaptop([] { return std::make_unique<W4Test::PJSIPService>(); });
    ASSERT_EQ(W4Test::Ready, service->ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service->post(
        "softphone", "createPhone",
        R"({"contextId":"c1","engine":")" + std::string(form.engine) + R"(","version":"1.4090.0"})"));
    const std::string account = service->account(phone, "alice", "secret", domain, form.protocol);
    ASSERT_NE("null", account);

    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ("true", service->post(account, "register"));
    ASSERT_TRUE(service->waitState(account, "registered", 40s)) << service->logText();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << service->logText();

    if (form.dials) {
        started = std::chrono::steady_clock::now();
        const std::string call = W4Test::FakeEngineService::unquoted(
            service->post(account, "dial", R"({"username":"bob","domain":")" + domain + "\"}"));
        ASSERT_NE("null", call) << service->get(account, "error");
        ASSERT_TRUE(W4Test::waitFor([&] { return peer.count("INVITE") >= 1; }, 20s)) << service->logText();
        EXPECT_LT(peer.requests("INVITE").front().at - started, 3s);
        ASSERT_NE("<no event>", service->waitEvent(R"("data":["accepted"])"));
        EXPECT_EQ("true", service->post(call, "hangup"));
    }

    // The deregistration reaches the live registrar.
    EXPECT_EQ("true", service->post(account, "deregister"));
    EXPECT_TRUE(W4Test::waitFor(
        [&] {
            for (const auto& request : peer.requests("REGISTER"))
                if (request.message.header("Expires") == "0" ||
                    request.message.header("Contact").find("expires=0") != std::string::npos)
                    return true;
            return false;
        },
        10s))
        << service->logText();
    EXPECT_EQ(0, service->stop());
}

INSTANTIATE_TEST_SUITE_P(Forms, DeadFirstAddress,
                         ::testing::Values(Form{"PjsipUdp", "udp", "pjsip", true}, Form{"PjsipTcp", "tcp", "pjsip", true},
                                           Form{"CounterpathUdp", "udp", "counterpath", false},
                                           Form{"CounterpathTcp", "tcp", "counterpath", false}),
                         [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

// The same over TLS: the dead address's connect gets no answer, so its
// handshake times out; the registrar is a TLS peer with a certificate for
// the name, from a CA the service trusts.
class DeadFirstAddressTls : public ::testing::TestWithParam<Form> {};

TEST_P(DeadFirstAddressTls, CostsOneShortTry) {
    if (!W4Test::inNetworkWorld())
        return;
    const Form form = GetParam();
    W4Test::TempDir dir;
    ASSERT_TRUE(mountHosts(dir));
    NetworkWorld world;
    ASSERT_TRUE(world.ok);
    ASSERT_TRUE(world.run(std::string("ip addr add ") + DeadAddress + "/32 dev lo"));
    W4Test::CertificateAuthority ca(dir / "ca");
    const auto server = ca.issue("server", Name, std::string("DNS:") + Name);
    ASSERT_TRUE(ca.ok() && server.ok);
    W4Test::TlsSipPeer peer(dir, server, "ok", NetworkWorld::RegistrarAddress);
    ASSERT_TRUE(peer.started) << peer.log();
    DeadHost dead(peer.tlsPort());
    ASSERT_TRUE(dead.ok);
    const std::string domain = std::string(Name) + ":" + std::to_string(peer.tlsPort());
    const auto received = [&](const std::string& method) {
        const auto methods = peer.requestsReceived();
        return std::count(methods.begin(), methods.end(), method);
    };

    auto service = world.inLaptop([&] { return std::make_unique<W4Test::PJSIPService>(ca.certificate()); });
    ASSERT_EQ(W4Test::Ready, service->ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service->post(
        "softphone", "createPhone",
        R"({"contextId":"c1","engine":")" + std::string(form.engine) + R"(","version":"1.4090.0"})"));
    const std::string account = service->account(phone, "alice", "secret", domain, "tls");
    ASSERT_NE("null", account);

    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ("true", service->post(account, "register"));
    ASSERT_TRUE(service->waitState(account, "registered", 40s)) << service->logText();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << service->logText();

    if (form.dials) {
        started = std::chrono::steady_clock::now();
        const std::string call = W4Test::FakeEngineService::unquoted(
            service->post(account, "dial", R"({"username":"bob","domain":")" + domain + "\"}"));
        ASSERT_NE("null", call) << service->get(account, "error");
        ASSERT_TRUE(W4Test::waitFor([&] { return received("INVITE") >= 1; }, 20s)) << service->logText();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        ASSERT_NE("<no event>", service->waitEvent(R"("data":["accepted"])")) << peer.log();
        EXPECT_EQ("true", service->post(call, "hangup"));
    }

    // The deregistration reaches the live registrar.
    EXPECT_EQ("true", service->post(account, "deregister"));
    EXPECT_TRUE(W4Test::waitFor(
        [&] {
            for (const auto& message : peer.messages())
                if (message.received && message.method() == "REGISTER" &&
                    (message.text.find("\nExpires: 0") != std::string::npos ||
                     message.text.find("expires=0") != std::string::npos))
                    return true;
            return false;
        },
        10s))
        << peer.log();
    EXPECT_EQ(0, service->stop());
}

INSTANTIATE_TEST_SUITE_P(Forms, DeadFirstAddressTls,
                         ::testing::Values(Form{"Pjsip", "tls", "pjsip", true},
                                           Form{"Counterpath", "tls", "counterpath", false}),
                         [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

// A provider's first server that takes the connection (and, over TLS, its
// handshake) and never answers the REGISTER, in each way a server can fail
// to: silent, or closing the connection (at once, after reading part of the
// request and resetting it, after reading it, after a 100 Trying): the
// registration moves on to the name's next address within seconds, as over
// UDP, rather than waiting the transaction's 32 s or ending with "End of
// file" and trying the failed server again at the next attempt. The live
// server is kamailio on one port at the name's second address; the failed
// one kamailio at the first address told how to fail, or, for what kamailio
// cannot do, a raw server of the test's own.
enum class Failing { Silent, Closes, ClosesAfterTrying, ClosesAtOnce, ResetsAfterPart };

struct Silent {
    const char* name;
    const char* engine;
    const char* protocol;
    Failing failing;
};

void PrintTo(const Silent& form, std::ostream* os) {
    *os << form.name;
}

// A TCP server at the address (at the port, or a free one for 0) that fails
// every connection it accepts: it holds it and reads nothing, closes it at
// once, or reads part of what comes and resets it.
class FailingTcpServer {
public:
    enum class Mode { Hold, Close, ResetAfterPart };

    FailingTcpServer(const char* address, unsigned port, Mode mode) : m_mode(mode) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &local.sin_addr);
        socklen_t length = sizeof local;
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ok = m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
             ::listen(m_listener, 8) == 0 &&
             ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&local), &length) == 0;
        this->port = ntohs(local.sin_port);
        if (ok)
            m_thread = std::thread([this] { serve(); });
    }
    ~FailingTcpServer() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : m_held)
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    unsigned accepted() const { return m_accepted; }
    bool ok = false;
    unsigned port = 0;

private:
    void serve() {
        while (!m_stop) {
            pollfd one{m_listener, POLLIN, 0};
            if (::poll(&one, 1, 50) <= 0)
                continue;
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            ++m_accepted;
            if (m_mode == Mode::Hold) {
                m_held.push_back(connection);
                continue;
            }
            if (m_mode == Mode::ResetAfterPart) {
                // Part of the request read and the rest left unread; closed
                // with no lingering, the connection is reset.
                pollfd data{connection, POLLIN, 0};
                char part[16];
                if (::poll(&data, 1, 5000) == 1)
                    (void)!::recv(connection, part, sizeof part, 0);
                const linger reset{1, 0};
                ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            ::close(connection);
        }
    }
    Mode m_mode;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_accepted{0};
    std::vector<int> m_held;
    std::thread m_thread;
};

class SilentFirstServer : public ::testing::TestWithParam<Silent> {};

TEST_P(SilentFirstServer, IsPassedOverWithinSeconds) {
    if (!W4Test::inNetworkWorld())
        return;
    const Silent form = GetParam();
    const bool tls = std::string(form.protocol) == "TLS";
    W4Test::TempDir dir;
    ASSERT_TRUE(mountHosts(dir));
    NetworkWorld world;
    ASSERT_TRUE(world.ok);
    ASSERT_TRUE(world.run(std::string("ip addr add ") + DeadAddress + "/32 dev lo"));
    W4Test::CertificateAuthority ca(dir / "ca");
    const auto server = ca.issue("server", Name, std::string("DNS:") + Name);
    ASSERT_TRUE(ca.ok() && server.ok);
    W4Test::Kamailio::Options options;
    options.address = NetworkWorld::RegistrarAddress;
    options.auth = false;
    if (tls) {
        options.tlsCertificate = server.certificate;
        options.tlsKey = server.key;
    }
    W4Test::Kamailio live(dir / "live", options);
    ASSERT_TRUE(live.started) << live.log();
    const bool raw = form.failing == Failing::ClosesAtOnce || form.failing == Failing::ResetsAfterPart;
    std::unique_ptr<W4Test::Kamailio> kamailio;
    std::unique_ptr<FailingTcpServer> closing;
    if (raw) {
        closing = std::make_unique<FailingTcpServer>(DeadAddress, live.sipPort,
                                                     form.failing == Failing::ResetsAfterPart
                                                         ? FailingTcpServer::Mode::ResetAfterPart
                                                         : FailingTcpServer::Mode::Close);
        ASSERT_TRUE(closing->ok);
    } else {
        options.address = DeadAddress;
        options.firstPort = live.sipPort;
        options.firstTlsPort = live.tlsPort;
        options.globals = "loadmodule \"tcpops.so\"";
        options.requestRouteHead =
            form.failing == Failing::Silent   ? "  if (is_method(\"REGISTER\")) { exit; }"
            : form.failing == Failing::Closes ? "  if (is_method(\"REGISTER\")) { tcp_close_connection(); exit; }"
                                              : "  if (is_method(\"REGISTER\")) { sl_send_reply(\"100\", \"Trying\"); "
                                                "tcp_close_connection(); exit; }";
        kamailio = std::make_unique<W4Test::Kamailio>(dir / "failing", options);
        ASSERT_TRUE(kamailio->started && kamailio->sipPort == live.sipPort && kamailio->tlsPort == live.tlsPort)
            << kamailio->log();
    }
    const std::string domain = std::string(Name) + ":" + std::to_string(tls ? live.tlsPort : live.sipPort);

    auto service = world.inLaptop(
        [&] { return std::make_unique<W4Test::PJSIPService>(tls ? ca.certificate() : std::string()); });
    ASSERT_EQ(W4Test::Ready, service->ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service->post(
        "softphone", "createPhone",
        R"({"contextId":"c1","engine":")" + std::string(form.engine) + R"(","version":"1.4090.0"})"));
    const std::string account = service->account(phone, "alice", "secret", domain, form.protocol);
    ASSERT_NE("null", account);

    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ("true", service->post(account, "register"));
    ASSERT_TRUE(service->waitState(account, "registered", 60s)) << service->logText() << live.log();
    // 3.5 s of silence (a closed connection moves on at once), a connection
    // (and handshake) to the next address, and the answer, with room for a
    // loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 12s) << service->logText();
    // The failing server was tried first, and the binding is at the live one.
    if (raw)
        EXPECT_GE(closing->accepted(), 1u);
    else
        EXPECT_FALSE(kamailio->registers().empty()) << kamailio->log();
    EXPECT_TRUE(W4Test::waitFor([&] { return live.bindings("alice").size() == 1; }, 10s)) << live.log();
    EXPECT_EQ(0, service->stop());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SilentFirstServer,
    ::testing::Values(Silent{"TcpPjsip", "pjsip", "TCP", Failing::Silent},
                      Silent{"TcpCounterpath", "counterpath", "TCP", Failing::Silent},
                      Silent{"TlsPjsip", "pjsip", "TLS", Failing::Silent},
                      Silent{"TlsCounterpath", "counterpath", "TLS", Failing::Silent},
                      Silent{"TcpClosesPjsip", "pjsip", "TCP", Failing::Closes},
                      Silent{"TcpClosesCounterpath", "counterpath", "TCP", Failing::Closes},
                      Silent{"TlsClosesPjsip", "pjsip", "TLS", Failing::Closes},
                      Silent{"TlsClosesCounterpath", "counterpath", "TLS", Failing::Closes},
                      Silent{"TcpClosesAfterTryingPjsip", "pjsip", "TCP", Failing::ClosesAfterTrying},
                      Silent{"TcpClosesAfterTryingCounterpath", "counterpath", "TCP", Failing::ClosesAfterTrying},
                      Silent{"TcpClosesAtOncePjsip", "pjsip", "TCP", Failing::ClosesAtOnce},
                      Silent{"TcpClosesAtOnceCounterpath", "counterpath", "TCP", Failing::ClosesAtOnce},
                      Silent{"TcpResetsAfterPartPjsip", "pjsip", "TCP", Failing::ResetsAfterPart},
                      Silent{"TcpResetsAfterPartCounterpath", "counterpath", "TCP", Failing::ResetsAfterPart}),
    [](const ::testing::TestParamInfo<Silent>& info) { return std::string(info.param.name); });

// A REGISTER waits a transaction's timeout (32 s) in all, however its
// servers fail: the first answers 100 Trying, holds the REGISTER 20 s and
// closes the connection, and the name's next server answers 100 Trying and
// holds it for good. The REGISTER moves on at the close and fails with the
// timeout of its first send, where each move started the whole timeout
// again (52 s here, a minute and more for each further address). Over TCP,
// on both engines.
class SlowServers : public ::testing::TestWithParam<const char*> {};

TEST_P(SlowServers, KeepTheRegistersTimeout) {
    if (!W4Test::inNetworkWorld())
        return;
    W4Test::TempDir dir;
    ASSERT_TRUE(mountHosts(dir));
    NetworkWorld world;
    ASSERT_TRUE(world.ok);
    ASSERT_TRUE(world.run(std::string("ip addr add ") + DeadAddress + "/32 dev lo"));
    W4Test::Kamailio::Options options;
    options.address = NetworkWorld::RegistrarAddress;
    options.auth = false;
    options.requestRouteHead = "  if (is_method(\"REGISTER\")) { sl_send_reply(\"100\", \"Trying\"); exit; }";
    W4Test::Kamailio holding(dir / "holding", options);
    ASSERT_TRUE(holding.started) << holding.log();
    options.address = DeadAddress;
    options.firstPort = holding.sipPort;
    options.globals = "loadmodule \"tcpops.so\"\nloadmodule \"cfgutils.so\"";
    options.requestRouteHead = "  if (is_method(\"REGISTER\")) { sl_send_reply(\"100\", \"Trying\"); sleep(20); "
                               "tcp_close_connection(); exit; }";
    W4Test::Kamailio closing(dir / "closing", options);
    ASSERT_TRUE(closing.started && closing.sipPort == holding.sipPort) << closing.log();
    const std::string domain = std::string(Name) + ":" + std::to_string(holding.sipPort);

    auto service = world.inLaptop([] { return std::make_unique<W4Test::PJSIPService>(std::string()); });
    ASSERT_EQ(W4Test::Ready, service->ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service->post(
        "softphone", "createPhone",
        R"({"contextId":"c1","engine":")" + std::string(GetParam()) + R"(","version":"1.4090.0"})"));
    const std::string account = service->account(phone, "alice", "secret", domain, "TCP");
    ASSERT_NE("null", account);

    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ("true", service->post(account, "register"));
    ASSERT_TRUE(service->waitState(account, "unregistered", 90s)) << service->logText();
    // 32 s from the first send, with room for a loaded machine, short of
    // the 52 s of a timeout started again at the move.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 44s) << service->logText();
    EXPECT_EQ(R"({"details":"Request Timeout","what":"Registration is failed"})", service->get(account, "error"));
    EXPECT_FALSE(closing.registers().empty()) << closing.log();
    EXPECT_FALSE(holding.registers().empty()) << holding.log();
    EXPECT_EQ(0, service->stop());
}

INSTANTIATE_TEST_SUITE_P(Engines, SlowServers, ::testing::Values("pjsip", "counterpath"));

// The phone's clean end, once the silent server's "down" mark has lapsed
// (shortened here to 3 s through W4_TEST_DOWN_MS; 60 s otherwise): the
// un-REGISTER goes first to the server that accepted the registration, so
// the live registrar (with digest authentication) holds no binding after it,
// rather than the end spending its time on the silent one.
class SilentFirstServerLapsed : public ::testing::TestWithParam<Silent> {};

TEST_P(SilentFirstServerLapsed, ACleanEndAfterItsMarkLapsedReachesTheLiveServer) {
    if (!W4Test::inNetworkWorld())
        return;
    const Silent form = GetParam();
    const bool tls = std::string(form.protocol) == "TLS";
    W4Test::TempDir dir;
    ASSERT_TRUE(mountHosts(dir));
    NetworkWorld world;
    ASSERT_TRUE(world.ok);
    ASSERT_TRUE(world.run(std::string("ip addr add ") + DeadAddress + "/32 dev lo"));
    W4Test::CertificateAuthority ca(dir / "ca");
    const auto server = ca.issue("server", Name, std::string("DNS:") + Name);
    ASSERT_TRUE(ca.ok() && server.ok);
    W4Test::Kamailio::Options options;
    options.address = NetworkWorld::RegistrarAddress;
    if (tls) {
        options.tlsCertificate = server.certificate;
        options.tlsKey = server.key;
    }
    W4Test::Kamailio live(dir / "live", options);
    ASSERT_TRUE(live.started) << live.log();
    options.address = DeadAddress;
    options.firstPort = live.sipPort;
    options.firstTlsPort = live.tlsPort;
    options.requestRouteHead = "  if (is_method(\"REGISTER\")) { exit; }";
    W4Test::Kamailio silent(dir / "silent", options);
    ASSERT_TRUE(silent.started && silent.sipPort == live.sipPort && silent.tlsPort == live.tlsPort) << silent.log();
    const std::string domain = std::string(Name) + ":" + std::to_string(tls ? live.tlsPort : live.sipPort);

    const std::map<std::string, std::string> environment{{"W4_TEST_DOWN_MS", "3000"}};
    auto service = world.inLaptop([&] {
        return std::make_unique<W4Test::PJSIPService>(tls ? ca.certificate() : std::string(), environment);
    });
    ASSERT_EQ(W4Test::Ready, service->ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service->post(
        "softphone", "createPhone",
        R"({"contextId":"c1","engine":")" + std::string(form.engine) + R"(","version":"1.4090.0"})"));
    const std::string account = service->account(phone, "alice", "secret", domain, form.protocol);
    ASSERT_NE("null", account);
    ASSERT_EQ("true", service->post(account, "register"));
    ASSERT_TRUE(service->waitState(account, "registered", 60s)) << service->logText() << live.log();
    EXPECT_FALSE(silent.registers().empty()) << silent.log();
    ASSERT_TRUE(W4Test::waitFor([&] { return live.bindings("alice").size() == 1; }, 10s)) << live.log();
    // Past the mark's lapse.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(0, service->stop());
    EXPECT_TRUE(W4Test::waitFor([&] { return live.bindings("alice").empty(); }, 5s))
        << live.log() << service->logText();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SilentFirstServerLapsed,
    ::testing::Values(Silent{"TcpPjsip", "pjsip", "TCP", Failing::Silent},
                      Silent{"TcpCounterpath", "counterpath", "TCP", Failing::Silent},
                      Silent{"TlsPjsip", "pjsip", "TLS", Failing::Silent},
                      Silent{"TlsCounterpath", "counterpath", "TLS", Failing::Silent}),
    [](const ::testing::TestParamInfo<Silent>& info) { return std::string(info.param.name); });

// A call's INVITE to a name whose first server takes the connection and
// closes it (at once, after reading part of the INVITE with a reset, after
// its 100 Trying) stays with that server: the server may have read the
// INVITE and passed it on, and an answer of its would come over a new
// connection that nothing tells from a stranger's, so another address would
// make a second call the phone could never cancel. The call ends with the
// connection's error and the name's next address gets no INVITE. The
// account registers with a registrar at another address, so that neither of
// the name's addresses comes first for having accepted the registration nor
// was passed over before the call. The engine "pjsip" ("counterpath" places
// no calls).
struct Closing {
    const char* name;
    Failing failing;
};

void PrintTo(const Closing& form, std::ostream* os) {
    *os << form.name;
}

class ClosingFirstServer : public ::testing::TestWithParam<Closing> {};

TEST_P(ClosingFirstServer, KeepsTheInviteAndEndsTheCall) {
    if (!W4Test::inNetworkWorld())
        return;
    const Closing form = GetParam();
    const bool answered = form.failing == Failing::ClosesAfterTrying;
    W4Test::TempDir dir;
    ASSERT_TRUE(mountHosts(dir));
    NetworkWorld world;
    ASSERT_TRUE(world.ok);
    ASSERT_TRUE(world.run(std::string("ip addr add ") + DeadAddress + "/32 dev lo"));
    AnsweringSipPeer peer(NetworkWorld::RegistrarAddress);
    ASSERT_TRUE(peer.ok);
    AnsweringSipPeer registrar(NetworkWorld::FarRegistrarAddress);
    ASSERT_TRUE(registrar.ok);
    std::unique_ptr<FailingTcpServer> closing;
    std::unique_ptr<W4Test::Kamailio> kamailio;
    if (answered) {
        W4Test::Kamailio::Options options;
        options.address = DeadAddress;
        options.auth = false;
        options.firstPort = static_cast<uint16_t>(peer.port());
        options.globals = "loadmodule \"tcpops.so\"";
        options.requestRouteHead =
            "  if (is_method(\"INVITE\")) { sl_send_reply(\"100\", \"Trying\"); tcp_close_connection(); exit; }";
        kamailio = std::make_unique<W4Test::Kamailio>(dir / "failing", options);
        ASSERT_TRUE(kamailio->started && kamailio->sipPort == peer.port()) << kamailio->log();
    } else {
        closing = std::make_unique<FailingTcpServer>(DeadAddress, peer.port(),
                                                     form.failing == Failing::ResetsAfterPart
                                                         ? FailingTcpServer::Mode::ResetAfterPart
                                                         : FailingTcpServer::Mode::Close);
        ASSERT_TRUE(closing->ok);
    }

    auto service = world.inLaptop([] {
        return std::make_unique<W4Test::PJSIPService>(
            std::string(), std::map<std::string, std::string>{
                               {"W4_SOFTPHONE_ALLOWED_DOMAINS", NetworkWorld::FarRegistrarAddress}});
    });
    ASSERT_EQ(W4Test::Ready, service->ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service->post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":"pjsip","version":"1.4090.0"})"));
    const std::string account = service->account(phone, "alice", "secret", registrar.address(), "tcp");
    ASSERT_NE("null", account);
    ASSERT_EQ("true", service->post(account, "register"));
    ASSERT_TRUE(service->waitState(account, "registered", 20s)) << service->logText();

    const auto started = std::chrono::steady_clock::now();
    const std::string call = W4Test::FakeEngineService::unquoted(service->post(
        account, "dial", R"({"username":"bob","domain":")" + std::string(Name) + ":" + std::to_string(peer.port()) +
                             "\"}"));
    ASSERT_NE("null", call) << service->get(account, "error");
    // The call ends as soon as the connection does (the transaction's 32 s
    // are far off), with the connection's error.
    ASSERT_TRUE(W4Test::waitFor(
        [&] {
            const std::string state = service->get(call, "state");
            return state == "\"finished\"" || state == "\"failed\"";
        },
        10s))
        << service->logText();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    if (!answered) {
        // Nothing answered: to the phone, the call never reached the callee.
        EXPECT_EQ("\"failed\"", service->get(call, "state"));
        const std::string error = service->get(call, "error");
        EXPECT_EQ(0u, error.find(R"({"details":"the call could not be sent: )")) << error;
        EXPECT_GE(closing->accepted(), 1u);
    }
    // No INVITE reaches the next address, watched past the end.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(0u, peer.requests("INVITE").size()) << service->logText();
    EXPECT_EQ(0, service->stop());
}

INSTANTIATE_TEST_SUITE_P(Forms, ClosingFirstServer,
                         ::testing::Values(Closing{"ClosesAtOnce", Failing::ClosesAtOnce},
                                           Closing{"ResetsAfterPart", Failing::ResetsAfterPart},
                                           Closing{"ClosesAfterTrying", Failing::ClosesAfterTrying}),
                         [](const ::testing::TestParamInfo<Closing>& info) { return std::string(info.param.name); });

// What the network taught about the name's addresses holds only for that
// network: once the laptop's network changed, the registration goes to the
// name's first address again (the dead one, still a host that does not
// answer here, so that its datagram is seen), not to the address that was
// live before the change. On both engines, over UDP.
class DeadFirstAddressChange : public ::testing::TestWithParam<Form> {};

TEST_P(DeadFirstAddressChange, IsTriedFirstAgainOnTheNewNetwork) {
    if (!W4Test::inNetworkWorld())
        return;
    const Form form = GetParam();
    W4Test::TempDir dir;
    ASSERT_TRUE(mountHosts(dir));
    NetworkWorld world;
    ASSERT_TRUE(world.ok);
    ASSERT_TRUE(world.run(std::string("ip addr add ") + DeadAddress + "/32 dev lo"));
    AnsweringSipPeer peer(NetworkWorld::RegistrarAddress);
    ASSERT_TRUE(peer.ok);
    const std::string port = peer.address().substr(peer.address().rfind(':') + 1);
    DeadHost dead(static_cast<unsigned>(std::stoul(port)));
    ASSERT_TRUE(dead.ok);
    const std::string domain = std::string(Name) + ":" + port;
    // The REGISTERs the dead address got so far (it reads none of them).
    const auto registersAtDead = [&] {
        unsigned count = 0;
        char buffer[8192];
        ssize_t n;
        while ((n = ::recv(dead.udp, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            count += std::string(buffer, std::size_t(n)).rfind("REGISTER ", 0) == 0;
        return count;
    };

    auto service = world.inLaptop([] { return std::make_unique<W4Test::PJSIPService>(); });
    ASSERT_EQ(W4Test::Ready, service->ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service->post(
        "softphone", "createPhone",
        R"({"contextId":"c1","engine":")" + std::string(form.engine) + R"(","version":"1.4090.0"})"));
    const std::string account = service->account(phone, "alice", "secret", domain, form.protocol);
    ASSERT_NE("null", account);
    ASSERT_EQ("true", service->post(account, "register"));
    ASSERT_TRUE(service->waitState(account, "registered", 40s)) << service->logText();
    EXPECT_GE(registersAtDead(), 1u);

    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(world.laptop("ip addr add 10.9.0.2/24 dev " + world.laptopLink()));
    unsigned seen = 0;
    EXPECT_TRUE(W4Test::waitFor([&] { return (seen += registersAtDead()) >= 1; }, 15s)) << service->logText();
    // And it still registers, at the live address.
    EXPECT_TRUE(W4Test::waitFor(
        [&] {
            for (const auto& request : peer.requests("REGISTER"))
                if (request.at > since)
                    return true;
            return false;
        },
        20s))
        << service->logText();
    EXPECT_EQ(0, service->stop());
}

INSTANTIATE_TEST_SUITE_P(Forms, DeadFirstAddressChange,
                         ::testing::Values(Form{"PjsipUdp", "udp", "pjsip", true},
                                           Form{"CounterpathUdp", "udp", "counterpath", false}),
                         [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

// A TLS registrar with a single address that accepts the connection and
// never answers the handshake (a server that hangs): the registration fails
// with the transaction's timeout, and the stalled connection ends with it, so
// that registering again makes a new connection instead of queueing behind
// the old one for good. On both engines.
class StalledTlsHandshake : public ::testing::TestWithParam<const char*> {};

TEST_P(StalledTlsHandshake, EndsSoThatTheNextRegisterConnectsAnew) {
    if (!W4Test::inNetworkWorld())
        return;
    // A name with the registrar's address alone.
    W4Test::TempDir dir;
    const std::string hosts = (dir / "hosts").string();
    std::ofstream(hosts) << W4Test::readFile("/etc/hosts") << "\n"
                         << NetworkWorld::RegistrarAddress << " hanging.talvo.com\n";
    ASSERT_TRUE(::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0);
    NetworkWorld world;
    ASSERT_TRUE(world.ok);
    FailingTcpServer server(NetworkWorld::RegistrarAddress, 0, FailingTcpServer::Mode::Hold);
    ASSERT_TRUE(server.ok);
    const std::string domain = "hanging.talvo.com:" + std::to_string(server.port);

    // A CA the service trusts, so that only the server's silence fails.
    W4Test::CertificateAuthority ca(dir / "ca");
    ASSERT_TRUE(ca.ok());

    auto service = world.inLaptop([&] { return std::make_unique<W4Test::PJSIPService>(ca.certificate()); });
    ASSERT_EQ(W4Test::Ready, service->ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service->post(
        "softphone", "createPhone",
        R"({"contextId":"c1","engine":")" + std::string(GetParam()) + R"(","version":"1.4090.0"})"));
    const std::string account = service->account(phone, "alice", "secret", domain, "tls");
    ASSERT_NE("null", account);
    ASSERT_EQ("true", service->post(account, "register"));
    ASSERT_TRUE(service->waitState(account, "registering", 10s)) << service->logText();
    EXPECT_TRUE(service->waitState(account, "unregistered", 50s)) << service->logText();
    EXPECT_EQ(1u, server.accepted());
    ASSERT_EQ("true", service->post(account, "register"));
    EXPECT_TRUE(W4Test::waitFor([&] { return server.accepted() >= 2; }, 10s)) << service->logText();
    EXPECT_EQ(0, service->stop()) << service->logText();
}

INSTANTIATE_TEST_SUITE_P(Engines, StalledTlsHandshake, ::testing::Values("pjsip", "counterpath"));

} // namespace
