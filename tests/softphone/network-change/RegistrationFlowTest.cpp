// A TCP or TLS account at a registrar that keeps a binding per flow (the
// phone's instance and registration id, as kamailio does): when the laptop's
// address moves, the registrar ends up holding exactly one binding, the new
// connection's, and a call through it reaches the client, on both engines.
#include "W4Kamailio.h"
#include "W4NatRelay.h"
#include "W4NetworkWorld.h"
#include "W4PeerChild.h"
#include "W4PJSIPServiceFixture.h"
#include "W4TestCertificates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using W4Test::Kamailio;
using W4Test::NetworkWorld;

// Sends an INVITE for user over UDP to the registrar, from a socket of the
// registrar's side, its audio offered with SDES-SRTP when secure; true when
// it left.
bool callThrough(const Kamailio& registrar, const std::string& user, bool secure) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, NetworkWorld::RegistrarAddress, &local.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const std::string self = std::string(NetworkWorld::RegistrarAddress) + ":" + std::to_string(ntohs(local.sin_port));
    const std::string body = "v=0\r\no=caller 2 2 IN IP4 " + std::string(NetworkWorld::RegistrarAddress) +
                             "\r\ns=-\r\nc=IN IP4 " + NetworkWorld::RegistrarAddress +
                             "\r\nt=0 0\r\nm=audio 40002 " + (secure ? "RTP/SAVP" : "RTP/AVP") +
                             " 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n" +
                             (secure ? "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
                                     : "");
    const std::string invite = "INVITE sip:" + user + "@" + registrar.address() + " SIP/2.0\r\n" +
                               "Via: SIP/2.0/UDP " + self + ";branch=z9hG4bK-w4flowcall;rport\r\n" +
                               "Max-Forwards: 70\r\nFrom: <sip:caller@" + self + ">;tag=w4flowcaller\r\n" +
                               "To: <sip:" + user + "@" + registrar.address() + ">\r\nCall-ID: w4flowcall@" + self +
                               "\r\nCSeq: 1 INVITE\r\nContact: <sip:caller@" + self +
                               ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(registrar.sipPort);
    ::inet_pton(AF_INET, NetworkWorld::RegistrarAddress, &to.sin_addr);
    const bool sent = ::sendto(fd, invite.data(), invite.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                      static_cast<ssize_t>(invite.size());
    // The socket stays open a while for kamailio's answers.
    std::thread([fd] {
        std::this_thread::sleep_for(10s);
        ::close(fd);
    }).detach();
    return sent;
}

struct Flow {
    const char* name;
    const char* engine;
    const char* protocol;
};

void PrintTo(const Flow& flow, std::ostream* os) {
    *os << flow.name;
}

class RegistrationFlow : public ::testing::TestWithParam<Flow> {};

// The laptop's address moves from 10.9.0.1 to 10.9.0.2 (a DHCP renumber):
// one REGISTER leaves for it, the registrar holds one binding, over the new
// address, also after the next refresh (the registrar grants 10 s), and a
// call reaches the client through it.
TEST_P(RegistrationFlow, AMovedAddressLeavesOneBindingThatIsCalled) {
    if (!W4Test::inNetworkWorld())
        return;
    const Flow flow = GetParam();
    NetworkWorld world;
    ASSERT_TRUE(world.ok);
    W4Test::TempDir dir;
    const bool tls = std::string(flow.protocol) == "TLS";
    W4Test::CertificateAuthority ca(dir / "ca");
    Kamailio::Options options;
    options.address = NetworkWorld::RegistrarAddress;
    options.auth = false;
    options.globals = "modparam(\"registrar\", \"min_expires\", 10)\nmodparam(\"registrar\", \"max_expires\", 10)";
    if (tls) {
        const auto server = ca.issue("server", NetworkWorld::RegistrarAddress,
                                     std::string("IP:") + NetworkWorld::RegistrarAddress);
        ASSERT_TRUE(ca.ok() && server.ok);
        options.tlsCertificate = server.certificate;
        options.tlsKey = server.key;
    }
    Kamailio registrar(dir / "kamailio", options);
    ASSERT_TRUE(registrar.started) << registrar.log();
    const std::map<std::string, std::string> environment{
        {"W4_SOFTPHONE_ALLOWED_DOMAINS", NetworkWorld::RegistrarAddress}};
    auto service = world.inLaptop(
        [&] { return std::make_unique<W4Test::PJSIPService>(tls ? ca.certificate() : std::string(), environment); });
    ASSERT_EQ(W4Test::Ready, service->ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service->post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + std::string(flow.engine) +
                                        R"(","version":"1.4090.0"})"));
    const std::string account = service->account(phone, "alice", "secret",
                                                  tls ? registrar.tlsAddress() : registrar.address(), flow.protocol);
    ASSERT_NE("null", account);
    ASSERT_EQ("true", service->post(account, "register"));
    ASSERT_TRUE(service->waitState(account, "registered")) << service->logText() << registrar.log();
    // kamailio logs its bindings after it answered.
    ASSERT_TRUE(W4Test::waitFor([&] { return registrar.bindings("alice").size() == 1; }, 5s)) << registrar.log();

    ASSERT_TRUE(world.moveAddress("10.9.0.1", "10.9.0.2"));
    const auto fromNewAddress = [](const Kamailio::Register& r) { return r.source.rfind("10.9.0.2:", 0) == 0; };
    ASSERT_TRUE(registrar.waitRegisters(1, fromNewAddress, 20s)) << service->logText() << registrar.log();
    // Whatever else the change brings leaves at once; the refresh comes
    // 5 s after the grant.
    std::this_thread::sleep_for(2s);
    size_t fromNew = 0;
    for (const auto& r : registrar.registers())
        fromNew += fromNewAddress(r) ? 1 : 0;
    EXPECT_EQ(1u, fromNew) << registrar.log();
    EXPECT_EQ("\"registered\"", service->get(account, "state"));
    const auto oneBindingAtTheNewAddress = [&] {
        const auto bindings = registrar.bindings("alice");
        return bindings.size() == 1 && bindings.front().find("@10.9.0.2:") != std::string::npos;
    };
    EXPECT_TRUE(oneBindingAtTheNewAddress()) << registrar.log() << service->logText();
    // The refresh keeps it (its bindings are logged after it is answered).
    ASSERT_TRUE(registrar.waitRegisters(2, fromNewAddress, 20s)) << service->logText() << registrar.log();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(oneBindingAtTheNewAddress()) << registrar.log() << service->logText();
    EXPECT_EQ("\"registered\"", service->get(account, "state"));

    ASSERT_TRUE(callThrough(registrar, "alice", tls));
    EXPECT_NE("<no event>", service->waitEvent(R"("name":"incomingCall","objectId":")" + account, 10s))
        << registrar.log() << service->logText();
}

// How the test's account ends.
enum class End { Deregister, CleanEnd };

struct Changes {
    const char* name;
    const char* engine;
    const char* protocol;
    // Behind a NAT that maps each connection to a new public port.
    bool nat;
    End end;
    // The registrar asks for digest authentication of every REGISTER.
    bool auth = false;
};

void PrintTo(const Changes& changes, std::ostream* os) {
    *os << changes.name;
}

// What the registrar sees as the phone's public address behind the NAT (a
// documentation address, on the registrar side's loopback).
const char* const NatAddress = "198.51.100.7";

class FlowBindings : public ::testing::TestWithParam<Changes> {};

// Routing lines for a registrar with authentication: an INVITE from outside
// (the test's) reaches the registered phones without a challenge.
const char* const CallsUnchallenged =
    "  if (is_method(\"INVITE\") && !has_totag()) { record_route(); if (lookup(\"location\")) { t_relay(); } "
    "else { sl_send_reply(\"404\", \"Not Found\"); } exit; }";

// Whatever happened before, after every change of the network the registrar
// holds exactly one binding of the account, the live one (the address and
// port the last REGISTER came from), and a call through the registrar
// reaches the client; after a deregistration or the service's clean end it
// holds none. The changes: the laptop's address moves, then its gateway
// changes twice (over TCP and TLS each time a new connection; over UDP the
// same address and port, registered again). Over UDP the registrar
// challenges every REGISTER, as every provider does: pjsua learns its new
// address from the challenge, and the challenged REGISTER still removes the
// binding the registrar last accepted.
TEST_P(FlowBindings, EveryChangeLeavesOneBindingAndTheEndNone) {
    if (!W4Test::inNetworkWorld())
        return;
    const Changes form = GetParam();
    NetworkWorld world;
    ASSERT_TRUE(world.ok);
    W4Test::TempDir dir;
    const bool tls = std::string(form.protocol) == "TLS";
    const bool udp = std::string(form.protocol) == "UDP";
    W4Test::CertificateAuthority ca(dir / "ca");
    Kamailio::Options options;
    options.address = NetworkWorld::RegistrarAddress;
    options.auth = form.auth;
    // The test's INVITE comes from outside the provider, unauthenticated.
    if (form.auth)
        options.requestRouteHead = CallsUnchallenged;
    if (tls) {
        const auto server = ca.issue("server", NetworkWorld::RegistrarAddress,
                                     std::string("IP:") + NetworkWorld::RegistrarAddress);
        ASSERT_TRUE(ca.ok() && server.ok);
        options.tlsCertificate = server.certificate;
        options.tlsKey = server.key;
    }
    Kamailio registrar(dir / "kamailio", options);
    ASSERT_TRUE(registrar.started) << registrar.log();
    std::unique_ptr<W4Test::NatRelay> nat;
    std::string domain = tls ? registrar.tlsAddress() : registrar.address();
    if (form.nat) {
        ASSERT_TRUE(world.run(std::string("ip addr add ") + NatAddress + "/32 dev lo"));
        nat = std::make_unique<W4Test::NatRelay>(NetworkWorld::RegistrarAddress, NatAddress,
                                                 NetworkWorld::RegistrarAddress,
                                                 tls ? registrar.tlsPort : registrar.sipPort);
        ASSERT_TRUE(nat->ok);
        domain = std::string(NetworkWorld::RegistrarAddress) + ":" + std::to_string(nat->port);
    }
    const std::map<std::string, std::string> environment{
        {"W4_SOFTPHONE_ALLOWED_DOMAINS", NetworkWorld::RegistrarAddress}};
    auto service = world.inLaptop(
        [&] { return std::make_unique<W4Test::PJSIPService>(tls ? ca.certificate() : std::string(), environment); });
    ASSERT_EQ(W4Test::Ready, service->ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service->post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + std::string(form.engine) +
                                        R"(","version":"1.4090.0"})"));
    const std::string account = service->account(phone, "alice", "secret", domain, form.protocol);
    ASSERT_NE("null", account);
    ASSERT_EQ("true", service->post(account, "register"));
    ASSERT_TRUE(service->waitState(account, "registered", 30s)) << service->logText() << registrar.log();

    // Where the last REGISTER came from ("" before any).
    const auto lastSource = [&] {
        const auto seen = registrar.registers();
        return seen.empty() ? std::string() : seen.back().source;
    };
    // One binding, naming where the last REGISTER came from, and that
    // REGISTER came over another connection than `before`'s (over UDP: came
    // after the first `seen` REGISTERs).
    const auto oneLiveBinding = [&](const std::string& before, size_t seen = 0) {
        const std::string source = lastSource();
        const auto bindings = registrar.bindings("alice");
        const bool after = udp ? registrar.registers().size() > seen : source != before;
        return !source.empty() && after && bindings.size() == 1 &&
               (bindings.front().find("@" + source + ";") != std::string::npos ||
                bindings.front().find("@" + source + ">") != std::string::npos ||
                bindings.front() == "sip:alice@" + source);
    };
    const auto bindingsText = [&] {
        std::string all;
        for (const auto& binding : registrar.bindings("alice"))
            all += binding + "\n";
        for (const auto& r : registrar.registers())
            all += "REGISTER from " + r.source + " Contact " + r.contact + " Expires " + r.expires + "\n";
        return all;
    };
    // kamailio logs its bindings after it answered; behind the NAT pjsua
    // registers the public address with a second REGISTER.
    ASSERT_TRUE(W4Test::waitFor([&] { return oneLiveBinding(std::string()); }, 20s))
        << bindingsText() << service->logText();

    const std::vector<std::pair<std::string, std::string>> changes{
        {"the address moves", "ip addr del 10.9.0.1/24 dev " + world.laptopLink() + " && ip addr add 10.9.0.2/24 dev " +
                                  world.laptopLink() + " && " + world.laptopRoutes()},
        {"the gateway changes", "ip route replace default via 10.9.0.253"},
        {"the gateway changes back", "ip route replace default via 10.9.0.254"}};
    for (const auto& change : changes) {
        SCOPED_TRACE(change.first);
        const std::string before = lastSource();
        const size_t registersBefore = registrar.registers().size();
        ASSERT_TRUE(world.laptop(change.second));
        ASSERT_TRUE(W4Test::waitFor([&] { return oneLiveBinding(before, registersBefore); }, 30s))
            << bindingsText() << service->logText();
        // Whatever else the change brings leaves within moments: the
        // binding stays the only one.
        const size_t seen = registrar.registers().size();
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(1u, registrar.bindings("alice").size()) << bindingsText();
        if (registrar.registers().size() != seen) {
            EXPECT_TRUE(W4Test::waitFor([&] { return oneLiveBinding(before, registersBefore); }, 10s))
                << bindingsText();
        }
        EXPECT_EQ("\"registered\"", service->get(account, "state"));
    }

    ASSERT_TRUE(callThrough(registrar, "alice", tls));
    EXPECT_NE("<no event>", service->waitEvent(R"("name":"incomingCall","objectId":")" + account, 15s))
        << registrar.log() << service->logText();

    if (form.end == End::Deregister) {
        ASSERT_EQ("true", service->post(account, "deregister"));
        EXPECT_TRUE(service->waitState(account, "unregistered", 20s)) << service->logText();
    } else {
        EXPECT_EQ(0, service->stop());
    }
    EXPECT_TRUE(W4Test::waitFor([&] { return registrar.bindings("alice").empty(); }, 10s)) << bindingsText();
}

class SecondChange : public ::testing::TestWithParam<Flow> {};

// The registrar is out of reach for 6 s (a Wi-Fi roam, a dock): the
// laptop's address moves, and its gateway changes 2.5 s later, while the
// move's REGISTER is still unanswered. The account is not lost: once the
// registrar answers again it is registered within seconds, the registrar
// (with digest authentication) holds one binding, the new address's, and
// none after the service's clean end.
TEST_P(SecondChange, DuringAnUnansweredRegisterEndsRegistered) {
    if (!W4Test::inNetworkWorld())
        return;
    const Flow flow = GetParam();
    NetworkWorld world;
    ASSERT_TRUE(world.ok);
    W4Test::TempDir dir;
    const bool tls = std::string(flow.protocol) == "TLS";
    W4Test::CertificateAuthority ca(dir / "ca");
    Kamailio::Options options;
    options.address = NetworkWorld::RegistrarAddress;
    if (tls) {
        const auto server = ca.issue("server", NetworkWorld::RegistrarAddress,
                                     std::string("IP:") + NetworkWorld::RegistrarAddress);
        ASSERT_TRUE(ca.ok() && server.ok);
        options.tlsCertificate = server.certificate;
        options.tlsKey = server.key;
    }
    Kamailio registrar(dir / "kamailio", options);
    ASSERT_TRUE(registrar.started) << registrar.log();
    const std::map<std::string, std::string> environment{
        {"W4_SOFTPHONE_ALLOWED_DOMAINS", NetworkWorld::RegistrarAddress}};
    auto service = world.inLaptop(
        [&] { return std::make_unique<W4Test::PJSIPService>(tls ? ca.certificate() : std::string(), environment); });
    ASSERT_EQ(W4Test::Ready, service->ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service->post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + std::string(flow.engine) +
                                        R"(","version":"1.4090.0"})"));
    const std::string account = service->account(phone, "alice", "secret",
                                                  tls ? registrar.tlsAddress() : registrar.address(), flow.protocol);
    ASSERT_NE("null", account);
    ASSERT_EQ("true", service->post(account, "register"));
    ASSERT_TRUE(service->waitState(account, "registered", 30s)) << service->logText() << registrar.log();
    ASSERT_TRUE(W4Test::waitFor([&] { return registrar.bindings("alice").size() == 1; }, 10s)) << registrar.log();
    const auto bindingsText = [&] {
        std::string all;
        for (const auto& binding : registrar.bindings("alice"))
            all += binding + "\n";
        for (const auto& r : registrar.registers())
            all += "REGISTER from " + r.source + " Contact " + r.contact + " Expires " + r.expires + "\n";
        return all;
    };

    // Nothing of the registrar's reaches the laptop for 6 s.
    const std::string silence = "ip route add blackhole 10.9.0.1/32 && ip route add blackhole 10.9.0.2/32";
    const std::string back = "ip route del blackhole 10.9.0.1/32 && ip route del blackhole 10.9.0.2/32";
    ASSERT_TRUE(world.run(silence));
    ASSERT_TRUE(world.moveAddress("10.9.0.1", "10.9.0.2"));
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(world.laptop("ip route replace default via 10.9.0.253"));
    std::this_thread::sleep_for(3500ms);
    ASSERT_TRUE(world.run(back));

    const auto oneBindingAtTheNewAddress = [&] {
        const auto bindings = registrar.bindings("alice");
        return bindings.size() == 1 && bindings.front().find("@10.9.0.2:") != std::string::npos;
    };
    EXPECT_TRUE(W4Test::waitFor(
        [&] { return oneBindingAtTheNewAddress() && service->get(account, "state") == "\"registered\""; }, 20s))
        << bindingsText() << service->get(account, "state") << service->logText();
    EXPECT_EQ(0, service->stop());
    EXPECT_TRUE(W4Test::waitFor([&] { return registrar.bindings("alice").empty(); }, 10s)) << bindingsText();
}

INSTANTIATE_TEST_SUITE_P(Forms, SecondChange,
                         ::testing::Values(Flow{"TcpPjsip", "pjsip", "TCP"},
                                           Flow{"TcpCounterpath", "counterpath", "TCP"},
                                           Flow{"TlsPjsip", "pjsip", "TLS"},
                                           Flow{"TlsCounterpath", "counterpath", "TLS"}),
                         [](const ::testing::TestParamInfo<Flow>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Forms, FlowBindings,
    ::testing::Values(Changes{"TcpPjsipDeregister", "pjsip", "TCP", false, End::Deregister},
                      Changes{"TcpCounterpathEnd", "counterpath", "TCP", false, End::CleanEnd},
                      Changes{"TlsPjsipEnd", "pjsip", "TLS", false, End::CleanEnd},
                      Changes{"TlsCounterpathDeregister", "counterpath", "TLS", false, End::Deregister},
                      Changes{"NatTcpPjsipEnd", "pjsip", "TCP", true, End::CleanEnd},
                      Changes{"NatTcpCounterpathDeregister", "counterpath", "TCP", true, End::Deregister},
                      Changes{"NatTlsPjsipDeregister", "pjsip", "TLS", true, End::Deregister},
                      Changes{"NatTlsCounterpathEnd", "counterpath", "TLS", true, End::CleanEnd},
                      Changes{"UdpAuthPjsipDeregister", "pjsip", "UDP", false, End::Deregister, true},
                      Changes{"UdpAuthPjsipEnd", "pjsip", "UDP", false, End::CleanEnd, true},
                      Changes{"UdpAuthCounterpathDeregister", "counterpath", "UDP", false, End::Deregister, true},
                      Changes{"UdpAuthCounterpathEnd", "counterpath", "UDP", false, End::CleanEnd, true},
                      Changes{"TcpAuthPjsipEnd", "pjsip", "TCP", false, End::CleanEnd, true},
                      Changes{"TlsAuthCounterpathDeregister", "counterpath", "TLS", false, End::Deregister, true}),
    [](const ::testing::TestParamInfo<Changes>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Forms, RegistrationFlow,
                         ::testing::Values(Flow{"TcpPjsip", "pjsip", "TCP"},
                                           Flow{"TcpCounterpath", "counterpath", "TCP"},
                                           Flow{"TlsPjsip", "pjsip", "TLS"}),
                         [](const ::testing::TestParamInfo<Flow>& info) { return std::string(info.param.name); });

} // namespace
