// How accounts of the engine "pjsip" share their SIP transports, as the
// registrar and the local ports show it.

#include "W4PJSIPServiceFixture.h"

#include <gtest/gtest.h>

using W4Test::Kamailio;
using W4Test::PJSIPService;

namespace {

bool udpPortInUse(uint16_t port) {
    const int fd = W4Test::Detail::boundSocket(SOCK_DGRAM, port);
    if (fd >= 0)
        ::close(fd);
    return fd < 0;
}

std::string sipRange(uint16_t port, unsigned range) {
    return R"(,"sip":{"port":)" + std::to_string(port) + R"(,"range":)" + std::to_string(range) + "}";
}

std::string sourcePort(const std::string& source) {
    return source.substr(source.rfind(':') + 1);
}

} // namespace

TEST(PJSIPEngineTransports, UdpAccountsOfOneRangeShareTheirTransport) {
    W4Test::TempDir dir;
    Kamailio kamailio(dir / "kamailio", Kamailio::Options());
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    PJSIPService service;
    const std::string phone = service.phone();
    const uint16_t port = W4Test::freePort();
    const std::string alice = service.account(phone, "alice", "secret", kamailio.address(), "udp", sipRange(port, 1));
    const std::string bob = service.account(phone, "bob", "secret", kamailio.address(), "udp", sipRange(port, 1));
    const std::string carol = service.account(phone, "carol", "secret", kamailio.address(), "udp");
    for (const std::string& account : {alice, bob, carol}) {
        EXPECT_EQ("true", service.post(account, "register"));
        EXPECT_TRUE(service.waitState(account, "registered")) << account;
    }
    std::map<std::string, std::string> sources;
    for (const Kamailio::Register& r : kamailio.registers())
        sources[r.user] = sourcePort(r.source);
    EXPECT_EQ(std::to_string(port), sources["alice"]);
    EXPECT_EQ(std::to_string(port), sources["bob"]);
    // Without a range: a port of the system's choosing.
    EXPECT_NE(std::to_string(port), sources["carol"]);
    EXPECT_NE("0", sources["carol"]);

    // The shared transport stays while one of its accounts is left.
    EXPECT_EQ("true", service.post(alice, "deregister"));
    EXPECT_TRUE(udpPortInUse(port));
    EXPECT_EQ("true", service.post(bob, "deregister"));
    EXPECT_TRUE(W4Test::waitUntil([&] { return !udpPortInUse(port); }));
    EXPECT_EQ(0, service.stop());
}

// TLS accounts of one window share one transport, and with it one
// connection to the registrar; nothing listens on the window's ports, as
// the service has no certificate to serve TLS with.
TEST(PJSIPEngineTransports, TlsAccountsOfOneWindowShareOneTransportAndNothingListens) {
    W4Test::TempDir dir;
    W4Test::CertificateAuthority ca(dir / "ca");
    const auto server = ca.issue("server");
    Kamailio::Options options;
    options.tlsCertificate = server.certificate;
    options.tlsKey = server.key;
    Kamailio kamailio(dir / "kamailio", options);
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    PJSIPService service(ca.certificate());
    const std::string phone = service.phone();
    const uint16_t port = W4Test::freePortRun(3);
    ASSERT_NE(0, port);
    const std::string alice =
        service.account(phone, "alice", "secret", kamailio.tlsAddress(), "tls", sipRange(port, 3));
    const std::string bob = service.account(phone, "bob", "secret", kamailio.tlsAddress(), "tls", sipRange(port, 3));
    for (const std::string& account : {alice, bob}) {
        EXPECT_EQ("true", service.post(account, "register"));
        EXPECT_TRUE(service.waitState(account, "registered")) << account;
    }
    std::map<std::string, std::string> sources;
    for (const Kamailio::Register& r : kamailio.registers())
        sources[r.user] = r.source;
    EXPECT_FALSE(sources["alice"].empty());
    EXPECT_EQ(sources["alice"], sources["bob"]);
    for (uint16_t p = port; p < port + 3; ++p)
        EXPECT_FALSE(W4Test::tcpAnswers(p)) << p;
    EXPECT_EQ("true", service.post(alice, "deregister"));
    EXPECT_EQ("true", service.post(bob, "deregister"));
    EXPECT_EQ(0, service.stop());
}

// No port of the account's range can be bound and no transport is held:
// the error names the port and why.
TEST(PJSIPEngineTransports, NoTransportFailsTheRegistration) {
    // pjsua binds the any-address: so does the test.
    const int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(0, ::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address));
    const uint16_t port = W4Test::Detail::portOf(taken);
    PJSIPService service;
    const std::string phone = service.phone();
    const std::string account = service.account(phone, "alice", "secret", "127.0.0.1", "udp", sipRange(port, 1));
    EXPECT_EQ("false", service.post(account, "register"));
    EXPECT_EQ(R"({"details":"SIP port )" + std::to_string(port) +
                  R"( (UDP) could not be opened: Address already in use","what":"Transport is not created"})",
              service.get(account, "error"));
    EXPECT_EQ(R"("unregistered")", service.get(account, "state"));
    EXPECT_EQ(0, service.stop());
    ::close(taken);
}
