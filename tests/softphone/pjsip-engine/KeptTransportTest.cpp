// An account deregistered and registered again while its call goes on takes
// back the transport kept for that call: a fixed SIP port registers again at
// once, rounds of it never use up the phone's transports (pjsua has 8 slots),
// and the call's end still reaches the far end and then frees the port.

#include "W4AnsweringSipPeer.h"
#include "W4PJSIPServiceFixture.h"
#include "W4TlsSipPeer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using W4Test::AnsweringSipPeer;
using W4Test::PJSIPService;

bool portInUse(int type, uint16_t port) {
    const int fd = W4Test::Detail::boundSocket(type, port);
    if (fd >= 0)
        ::close(fd);
    return fd < 0;
}

struct Round {
    const char* name;
    const char* protocol;
    const char* engine;
    // A fixed SIP port, or one the system chooses.
    bool fixedPort = true;
};

void PrintTo(const Round& round, std::ostream* os) {
    *os << round.name;
}

class KeptTransport : public ::testing::TestWithParam<Round> {};

TEST_P(KeptTransport, AccountRegistersAgainDuringItsCall) {
    const Round round = GetParam();
    AnsweringSipPeer peer("127.0.0.1");
    ASSERT_TRUE(peer.ok);
    PJSIPService service;
    ASSERT_EQ(W4Test::Ready, service.ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + std::string(round.engine) +
                                        R"(","version":"1.4090.0"})"));
    const uint16_t port = W4Test::freePort();
    const std::string alice =
        service.account(phone, "alice", "secret", peer.address(), round.protocol,
                        round.fixedPort ? R"(,"sip":{"port":)" + std::to_string(port) + R"(,"range":1})" : "");
    ASSERT_EQ("true", service.post(alice, "register"));
    ASSERT_TRUE(service.waitState(alice, "registered")) << service.logText();
    const std::string call = W4Test::FakeEngineService::unquoted(
        service.post(alice, "dial", R"({"username":"peer","domain":")" + peer.address() + "\"}"));
    ASSERT_NE("null", call) << service.get(alice, "error");
    ASSERT_NE("<no event>", service.waitEvent(R"("data":["accepted"])"));

    // Each round registers at once, over the port the call keeps.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ("true", service.post(alice, "deregister")) << "round " << i;
        ASSERT_EQ("true", service.post(alice, "register")) << "round " << i << "\n" << service.logText();
        ASSERT_TRUE(service.waitState(alice, "registered", 5s)) << "round " << i << "\n" << service.logText();
    }
    // The phone still has room for another account's transport.
    const std::string bob = service.account(phone, "bob", "secret", peer.address(), round.protocol);
    ASSERT_EQ("true", service.post(bob, "register")) << service.logText();
    EXPECT_TRUE(service.waitState(bob, "registered", 5s)) << service.logText();
    EXPECT_EQ("\"accepted\"", service.get(call, "state"));

    // Deregistered for good: the port stays with the call until it ends.
    ASSERT_EQ("true", service.post(alice, "deregister"));
    const int type = std::string(round.protocol) == "udp" ? SOCK_DGRAM : SOCK_STREAM;
    if (round.fixedPort) {
        EXPECT_TRUE(portInUse(type, port));
    }
    EXPECT_EQ("true", service.post(call, "hangup"));
    EXPECT_TRUE(W4Test::waitFor([&] { return peer.count("BYE") >= 1; }, 10s)) << service.logText();
    if (round.fixedPort) {
        EXPECT_TRUE(W4Test::waitUntil([&] { return !portInUse(type, port); })) << service.logText();
    }
    EXPECT_EQ(0, service.stop());
}

INSTANTIATE_TEST_SUITE_P(Forms, KeptTransport,
                         ::testing::Values(Round{"Udp", "udp", "pjsip"}, Round{"Tcp", "tcp", "pjsip"},
                                           Round{"UdpAnyPort", "udp", "pjsip", false},
                                           Round{"TcpAnyPort", "tcp", "pjsip", false}),
                         [](const ::testing::TestParamInfo<Round>& info) { return std::string(info.param.name); });

// A TLS account lost during its call (the registrar refuses it and ends its
// connection) registers again while the call goes on, and the client's
// hang-up BYE still reaches the far end: over TLS pjsip opens a connection
// only from the listener the dialog names, which the call keeps. Or the far
// end hangs up, over the connection of the account's new registration.
class KeptTransportTls : public ::testing::TestWithParam<bool> {};

TEST_P(KeptTransportTls, LostAccountRegistersAgainAndTheByeLeaves) {
    const bool farEndHangsUp = GetParam();
    W4Test::TempDir dir;
    W4Test::CertificateAuthority ca(dir / "ca");
    ASSERT_TRUE(ca.ok());
    const auto server = ca.issue("server");
    ASSERT_TRUE(server.ok);
    W4Test::TlsSipPeer peer(dir, server, "ok");
    ASSERT_TRUE(peer.started) << peer.log();
    PJSIPService service(ca.certificate());
    ASSERT_EQ(W4Test::Ready, service.ready);
    const std::string phone = service.phone();
    const std::string alice = service.account(phone, "alice", "secret", peer.tlsAddress(), "tls");
    ASSERT_EQ("true", service.post(alice, "register"));
    ASSERT_TRUE(service.waitState(alice, "registered")) << service.logText();
    const std::string call = W4Test::FakeEngineService::unquoted(
        service.post(alice, "dial", R"({"username":"bob","domain":")" + peer.tlsAddress() + "\"}"));
    ASSERT_NE("null", call);
    ASSERT_NE("<no event>", service.waitEvent(R"("data":["accepted"])")) << peer.log();

    // Lost: the registrar refuses its REGISTER and ends the connection,
    // which the call used too.
    const auto closedConnections = [&] {
        const std::string text = service.logText();
        size_t count = 0;
        for (size_t at = text.find("TLS connection closed"); at != std::string::npos;
             at = text.find("TLS connection closed", at + 1))
            ++count;
        return count;
    };
    // Once the phone has seen the connection's end: a REGISTER written into
    // a connection the far end is closing is lost until its transaction
    // times out.
    const auto lose = [&] {
        const size_t closed = closedConnections();
        return peer.refuseRegisters(true) && service.post(alice, "register") == "true" &&
               service.waitState(alice, "unregistered") &&
               W4Test::waitFor([&] { return closedConnections() > closed; }, 10s);
    };
    ASSERT_EQ("true", service.post(alice, "deregister"));
    ASSERT_TRUE(lose()) << service.logText();
    ASSERT_TRUE(peer.refuseRegisters(false));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ("true", service.post(alice, "register")) << "round " << i << "\n" << service.logText();
        ASSERT_TRUE(service.waitState(alice, "registered", 10s)) << "round " << i << "\n" << service.logText();
        ASSERT_EQ("true", service.post(alice, "deregister")) << "round " << i;
    }
    EXPECT_EQ("\"accepted\"", service.get(call, "state"));
    if (farEndHangsUp) {
        ASSERT_EQ("true", service.post(alice, "register"));
        ASSERT_TRUE(service.waitState(alice, "registered", 10s)) << service.logText();
        ASSERT_TRUE(peer.hangUp());
        EXPECT_NE("<no event>", service.waitEvent(R"("data":["finished"],"name":"stateChanged","objectId":")" + call))
            << service.logText() << peer.log();
        // The phone's answer reaches the far end (after the call's end).
        EXPECT_TRUE(W4Test::waitFor(
            [&] {
                const auto messages = peer.messages();
                return std::any_of(messages.begin(), messages.end(), [](const W4Test::TlsSipPeer::Message& m) {
                    return m.received && m.text.rfind("SIP/2.0 200", 0) == 0 &&
                           m.text.find("CSeq: 2 BYE") != std::string::npos;
                });
            },
            10s))
            << peer.log();
        EXPECT_EQ(0, service.stop());
        return;
    }
    // Lost again: the BYE needs a new connection.
    ASSERT_TRUE(lose()) << service.logText();
    EXPECT_EQ("true", service.post(call, "hangup"));
    EXPECT_TRUE(W4Test::waitFor(
        [&] {
            const auto methods = peer.requestsReceived();
            return std::find(methods.begin(), methods.end(), "BYE") != methods.end();
        },
        10s))
        << service.logText();
    EXPECT_EQ(0, service.stop());
}

// The call's re-INVITE (the phone settles on one of the two codecs the far
// end answered with) crosses the BYE of the client's hang-up, and the
// account is deleted before the call or after it: the far end answers the
// re-INVITE a second after the BYE, from another address, so the ACK of that
// 2xx leaves from the ended call's dialog over a new connection of the
// listener the call kept. The listener stays until that last transaction of
// the dialog ends, and is closed then.
struct LateAnswer {
    const char* name;
    const char* protocol;
    // The account is deleted before the hang-up, else once the call ended.
    bool deregisterFirst;
};

void PrintTo(const LateAnswer& form, std::ostream* os) {
    *os << form.name;
}

class KeptTransportLateAnswer : public ::testing::TestWithParam<LateAnswer> {};

TEST_P(KeptTransportLateAnswer, ReinviteAnsweredAfterTheByeIsAcknowledged) {
    const std::string protocol = GetParam().protocol;
    const bool deregisterFirst = GetParam().deregisterFirst;
    W4Test::TempDir dir;
    W4Test::CertificateAuthority ca(dir / "ca");
    ASSERT_TRUE(ca.ok());
    const auto server = ca.issue("server");
    ASSERT_TRUE(server.ok);
    W4Test::TlsSipPeer peer(dir, server, "reinvite-after-bye");
    ASSERT_TRUE(peer.started) << peer.log();
    PJSIPService service(ca.certificate());
    ASSERT_EQ(W4Test::Ready, service.ready);
    const std::string address = protocol == "tls" ? peer.tlsAddress() : peer.tcpAddress();
    const std::string alice = service.account(service.phone(), "alice", "secret", address, protocol);
    ASSERT_EQ("true", service.post(alice, "register"));
    ASSERT_TRUE(service.waitState(alice, "registered")) << service.logText();
    const std::string call = W4Test::FakeEngineService::unquoted(
        service.post(alice, "dial", R"({"username":"bob","domain":")" + address + "\"}"));
    ASSERT_NE("null", call);
    ASSERT_NE("<no event>", service.waitEvent(R"("data":["accepted"])")) << peer.log();
    const auto received = [&](const std::string& start, const std::string& with) {
        const auto messages = peer.messages();
        return static_cast<size_t>(std::count_if(
            messages.begin(), messages.end(), [&](const W4Test::TlsSipPeer::Message& m) {
                return m.received && m.text.rfind(start, 0) == 0 && m.text.find(with) != std::string::npos;
            }));
    };
    // The re-INVITE names the far end's tag in its To (every INVITE has
    // one in its From).
    const auto reinvites = [&] {
        const auto messages = peer.messages();
        return std::count_if(messages.begin(), messages.end(), [](const W4Test::TlsSipPeer::Message& m) {
            const size_t to = m.text.find("\nTo:");
            return m.received && m.text.rfind("INVITE ", 0) == 0 && to != std::string::npos &&
                   m.text.substr(to, m.text.find('\n', to + 1) - to).find(";tag=") != std::string::npos;
        });
    };
    ASSERT_TRUE(W4Test::waitFor([&] { return reinvites() > 0; }, 10s)) << peer.log();

    if (deregisterFirst) {
        ASSERT_EQ("true", service.post(alice, "deregister"));
    }
    EXPECT_EQ("true", service.post(call, "hangup"));
    EXPECT_TRUE(W4Test::waitFor([&] { return received("BYE ", "") > 0; }, 10s)) << service.logText();
    if (!deregisterFirst) {
        EXPECT_NE("<no event>", service.waitEvent(R"("data":["finished"],"name":"stateChanged","objectId":")" + call))
            << service.logText();
        ASSERT_EQ("true", service.post(alice, "deregister"));
    }
    // One ACK for the call's 200, one for the late 2xx of the re-INVITE.
    EXPECT_TRUE(W4Test::waitFor([&] { return received("ACK ", "") >= 2; }, 10s))
        << service.logText() << peer.log();
    // The kept transport is closed once the dialog is over.
    EXPECT_TRUE(W4Test::waitFor(
        [&] { return service.logText().find("pjsua_transport_close: status = 0") != std::string::npos; }, 10s))
        << service.logText();
    EXPECT_EQ(0, service.stop());
}

INSTANTIATE_TEST_SUITE_P(Forms, KeptTransportLateAnswer,
                         ::testing::Values(LateAnswer{"Tls", "tls", true}, LateAnswer{"Tcp", "tcp", true},
                                           LateAnswer{"TlsAccountDeletedAfterTheCall", "tls", false},
                                           LateAnswer{"TcpAccountDeletedAfterTheCall", "tcp", false}),
                         [](const ::testing::TestParamInfo<LateAnswer>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Ends, KeptTransportTls, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FarEndHangsUp" : "ClientHangsUp");
                         });

} // namespace
