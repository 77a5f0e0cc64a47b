// A TCP or TLS account at a registrar that keeps a binding per flow (the
// phone's instance and registration id, as kamailio does): when the laptop's
// address moves, the registrar ends up holding exactly one binding, the new
// connection's, and a call through it reaches the client, on both engines.
#include "W4Kamailio.h"
#include "W4NetworkWorld.h"
#include "W4PeerChild.h"
#include "W4PJSIPServiceFixture.h"
#include "W4TestCertificates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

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

INSTANTIATE_TEST_SUITE_P(Forms, RegistrationFlow,
                         ::testing::Values(Flow{"TcpPjsip", "pjsip", "TCP"},
                                           Flow{"TcpCounterpath", "counterpath", "TCP"},
                                           Flow{"TlsPjsip", "pjsip", "TLS"}),
                         [](const ::testing::TestParamInfo<Flow>& info) { return std::string(info.param.name); });

} // namespace
