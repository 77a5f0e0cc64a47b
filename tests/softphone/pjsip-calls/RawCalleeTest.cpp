// Outgoing calls of the engine "pjsip" answered by a raw SIP peer of the
// test's own. A forked INVITE answered 200 from two branches: the first
// answer makes the call; the second is ACKed and then ended with a BYE, the
// ACK leaving first. An answer whose media address the call cannot use
// (IPv6): the call ends, and its error says why. An INVITE too large for
// UDP, tried over TCP first: every answer of the callee reaches the call.
#include "W4CallServiceFixture.h"
#include "W4Kamailio.h"
#include "W4RawSipPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::RawSipPeer;
using W4Test::SipMessage;
using W4Test::SippPeer;
using W4Test::TempDir;

namespace {

// An answer to the INVITE from the branch with that To tag, with SDP of
// media at rtpPort (none when 0).
std::string answer(const SipMessage& invite, const RawSipPeer& callee, const std::string& status,
                   const std::string& toTag, unsigned rtpPort, const std::string& connection = "c=IN IP4 127.0.0.1") {
    std::string via;
    for (std::size_t at = invite.text.find("\r\nVia:"); at != std::string::npos;
         at = invite.text.find("\r\nVia:", at + 2))
        via += invite.text.substr(at + 2, invite.text.find("\r\n", at + 2) - at - 2) + "\n";
    const std::string sdp = "v=0\no=bob 1 1 IN IP4 127.0.0.1\ns=-\n" + connection + "\nt=0 0\nm=audio " +
                            std::to_string(rtpPort) + " RTP/AVP 0\na=rtpmap:0 PCMU/8000\na=sendrecv\n";
    return "SIP/2.0 " + status + "\n" + via + "From: " + invite.header("From") + "\nTo: " + invite.header("To") +
           ";tag=" + toTag + "\nCall-ID: " + invite.header("Call-ID") + "\nCSeq: " + invite.header("CSeq") +
           "\nContact: <sip:bob-" + toTag + "@" + callee.address() + ">\n" +
           (rtpPort ? "Content-Type: application/sdp\nContent-Length: @\n\n" + sdp : "Content-Length: 0\n\n");
}

// A 200 to the INVITE from the branch with that To tag.
std::string ok(const SipMessage& invite, const RawSipPeer& callee, const std::string& toTag, unsigned rtpPort,
               const std::string& connection = "c=IN IP4 127.0.0.1") {
    return answer(invite, callee, "200 OK", toTag, rtpPort, connection);
}

// A service with an account registered at a sipp registrar, and a call
// placed to the raw callee.
struct Rig {
    Rig() : registrar(dir.str(), "registrar") {
        if (!W4Test::startRegistrar(registrar) || !callee.bound())
            return;
        account = service.registeredAccount(service.phone(), "alice", registrar.address());
        if (!account.empty())
            call = FakeEngineService::unquoted(
                service.post(account, "dial", R"({"username":"bob","domain":")" + callee.address() + "\"}"));
    }

    TempDir dir;
    SippPeer registrar;
    RawSipPeer callee;
    CallService service;
    std::string account;
    std::string call;
};

} // namespace

TEST(ForkedCall, TheSecondAnswerIsAckedBeforeItsBye) {
    Rig rig;
    RawSipPeer& callee = rig.callee;
    CallService& service = rig.service;
    const std::string& call = rig.call;
    ASSERT_EQ(0u, call.rfind("call-", 0)) << call << service.logText();

    SipMessage invite;
    ASSERT_TRUE(callee.waitFor(invite, std::chrono::seconds(10),
                               [](const SipMessage& m) { return m.method() == "INVITE"; }));
    ASSERT_TRUE(callee.send(invite.fromPort, ok(invite, callee, "branch-one", callee.port() + 2)));
    SipMessage ack;
    ASSERT_TRUE(callee.waitFor(ack, std::chrono::seconds(10), [](const SipMessage& m) { return m.method() == "ACK"; }));
    ASSERT_TRUE(callee.send(invite.fromPort, ok(invite, callee, "branch-two", callee.port() + 4)));

    // The requests of the second branch, in the order they came.
    std::vector<std::string> second;
    SipMessage message;
    while (second.size() < 2 && callee.receive(message, std::chrono::seconds(5))) {
        if (message.isResponse() || message.parameter("To", "tag") != "branch-two")
            continue;
        second.push_back(message.method());
        if (message.method() == "BYE")
            callee.send(message.fromPort, "SIP/2.0 200 OK\n" + std::string("Via: ") + message.header("Via") +
                                              "\nFrom: " + message.header("From") + "\nTo: " + message.header("To") +
                                              "\nCall-ID: " + message.header("Call-ID") + "\nCSeq: " +
                                              message.header("CSeq") + "\nContent-Length: 0\n\n");
    }
    EXPECT_EQ((std::vector<std::string>{"ACK", "BYE"}), second);
    // The call of the first answer goes on.
    EXPECT_EQ("\"accepted\"", service.get(call, "state"));
    EXPECT_EQ("true", service.post(call, "hangup"));
    EXPECT_EQ(0, service.stop());
}

// An answer naming an address the call's media cannot use (IPv6, an IPv6
// literal under the IPv4 type, a name; the media being IPv4) ends the call
// with an error naming the cause. Early media at such an address has pjsua
// cancel the call; a 486 the callee sends before its 487 is reported as
// itself.
TEST(AnswerAddress, AnAnswerTheMediaCannotUseEndsTheCallWithAnError) {
    const struct {
        const char* connection;
        bool earlyThenBusy;
    } cases[] = {
        {"c=IN IP6 ::1", false},
        {"c=IN IP4 ::1", false},
        {"c=IN IP4 localhost", false},
        {"c=IN IP6 ::1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.connection) + (c.earlyThenBusy ? " in a 183, then 486" : " in the 200"));
        Rig rig;
        ASSERT_EQ(0u, rig.call.rfind("call-", 0)) << rig.call << rig.service.logText();
        SipMessage invite;
        ASSERT_TRUE(rig.callee.waitFor(invite, std::chrono::seconds(10),
                                       [](const SipMessage& m) { return m.method() == "INVITE"; }));
        if (c.earlyThenBusy) {
            const unsigned rtp = rig.callee.port() + 2;
            ASSERT_TRUE(rig.callee.send(invite.fromPort,
                                        answer(invite, rig.callee, "183 Session Progress", "early", rtp, c.connection)));
            ASSERT_TRUE(W4Test::waitFor([&] { return rig.service.get(rig.call, "state") == "\"ringing\""; },
                                        std::chrono::seconds(10)));
            ASSERT_TRUE(rig.callee.send(invite.fromPort, answer(invite, rig.callee, "486 Busy Here", "early", 0)));
            ASSERT_TRUE(W4Test::waitFor([&] { return rig.service.get(rig.call, "state") != "\"ringing\""; },
                                        std::chrono::seconds(10)));
            const std::string error = rig.service.get(rig.call, "error");
            EXPECT_EQ(std::string::npos, error.find("IPv6")) << error;
            EXPECT_EQ(0, rig.service.stop());
            continue;
        }
        ASSERT_TRUE(rig.callee.send(invite.fromPort, ok(invite, rig.callee, "v6", rig.callee.port() + 2, c.connection)));
        // The ACK, then the BYE of the call the service ends.
        SipMessage bye;
        ASSERT_TRUE(
            rig.callee.waitFor(bye, std::chrono::seconds(10), [](const SipMessage& m) { return m.method() == "BYE"; }));
        rig.callee.send(bye.fromPort, "SIP/2.0 200 OK\nVia: " + bye.header("Via") + "\nFrom: " + bye.header("From") +
                                          "\nTo: " + bye.header("To") + "\nCall-ID: " + bye.header("Call-ID") +
                                          "\nCSeq: " + bye.header("CSeq") + "\nContent-Length: 0\n\n");
        ASSERT_TRUE(W4Test::waitFor([&] { return rig.service.get(rig.call, "state") == "\"finished\""; },
                                    std::chrono::seconds(10)));
        const std::string error = rig.service.get(rig.call, "error");
        EXPECT_NE(std::string::npos, error.find("IPv6")) << error;
        EXPECT_EQ(0, rig.service.stop());
    }
}

namespace {

// A TCP socket bound to a loopback port and not listening: a connect to the
// port is refused.
class RefusingTcpPort {
public:
    RefusingTcpPort() = default;
    explicit RefusingTcpPort(unsigned port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local.sin_port = htons(static_cast<uint16_t>(port));
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    RefusingTcpPort(const RefusingTcpPort&) = delete;
    RefusingTcpPort& operator=(RefusingTcpPort&& other) noexcept {
        std::swap(m_fd, other.m_fd);
        std::swap(m_bound, other.m_bound);
        return *this;
    }
    ~RefusingTcpPort() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool bound() const { return m_bound; }

private:
    int m_fd = -1;
    bool m_bound = false;
};

} // namespace

// An outgoing call over UDP whose INVITE is too large for UDP: pjsip tries
// it over TCP first (the account's UDP transport refuses, or nothing listens
// there) and then over UDP to the same host and port, so every answer of the
// live server comes from the address of the TCP try. Each answer still
// belongs to the call: the 100 and 180 get no CANCEL, the client sees
// "ringing", and a refusal ends the call at once (a 200 connects it). With
// the callee called directly, and through kamailio as an authenticating
// proxy (the INVITE sent again with Proxy-Authorization); the INVITE just
// over the 1300 bytes and, called directly, far over.
TEST(LargeUdpInvite, EveryAnswerReachesTheCall) {
    const struct {
        const char* name;
        bool proxy;
        std::size_t userLength;
        int finalCode;
    } cases[] = {
        {"just over, refused", false, 200, 486},     {"just over, answered", false, 200, 200},
        {"far over, refused", false, 3000, 486},     {"far over, answered", false, 3000, 200},
        // pjsip's digest prints the Request-URI into PJSIP_MAX_URL_SIZE (256)
        // bytes: the callee's user stays short enough to authenticate.
        {"proxied, just over, refused", true, 150, 486}, {"proxied, just over, answered", true, 150, 200},
        {"proxied, further over, refused", true, 200, 486},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The callee's TCP port is held, bound and not listening, so that
        // the TCP try is refused whatever else runs: a few tries, each with
        // a new port, since another test may listen at the one taken.
        std::unique_ptr<RawSipPeer> peer;
        RefusingTcpPort tcp;
        for (int attempt = 0; attempt < 20 && !tcp.bound(); ++attempt) {
            peer = std::make_unique<RawSipPeer>();
            tcp = RefusingTcpPort(peer->port());
        }
        ASSERT_TRUE(peer->bound() && tcp.bound());
        RawSipPeer& callee = *peer;
        std::unique_ptr<W4Test::Kamailio> proxy;
        SippPeer registrar(dir.str(), "registrar");
        std::string registrarAddress;
        if (c.proxy) {
            W4Test::Kamailio::Options options;
            // The INVITE, once authenticated, is relayed to the callee.
            options.requestRouteHead = "  if (is_method(\"INVITE\") && !has_totag()) { route(AUTH); record_route(); "
                                       "$du = \"sip:" + callee.address() + "\"; route(RELAY); }";
            proxy = std::make_unique<W4Test::Kamailio>(dir / "kamailio", options);
            ASSERT_TRUE(proxy->started) << proxy->log();
            registrarAddress = proxy->address();
        } else {
            ASSERT_TRUE(W4Test::startRegistrar(registrar));
            registrarAddress = registrar.address();
        }
        CallService service;
        const std::string account = service.registeredAccount(service.phone(), "alice", registrarAddress);
        ASSERT_FALSE(account.empty()) << service.logText();
        const std::string user(c.userLength, 'b');
        const std::string call = FakeEngineService::unquoted(
            service.post(account, "dial",
                         R"({"username":")" + user + R"(","domain":")" +
                             (c.proxy ? registrarAddress : callee.address()) + "\"}"));
        ASSERT_EQ(0u, call.rfind("call-", 0)) << call << service.logText();

        SipMessage invite;
        ASSERT_TRUE(callee.waitFor(invite, std::chrono::seconds(10),
                                   [](const SipMessage& m) { return m.method() == "INVITE"; }))
            << service.logText();
        EXPECT_GT(invite.text.size(), 1300u);
        std::string trying = answer(invite, callee, "100 Trying", "", 0);
        trying.replace(trying.find(";tag=\n"), 6, "\n");
        ASSERT_TRUE(callee.send(invite.fromPort, trying));
        ASSERT_TRUE(callee.send(invite.fromPort, answer(invite, callee, "180 Ringing", "large", 0)));
        EXPECT_TRUE(W4Test::waitFor([&] { return service.get(call, "state") == "\"ringing\""; },
                                    std::chrono::seconds(5)))
            << service.logText();
        // Time for a CANCEL to come, were one sent.
        SipMessage cancel;
        EXPECT_FALSE(callee.waitFor(cancel, std::chrono::milliseconds(500),
                                    [](const SipMessage& m) { return m.method() == "CANCEL"; }))
            << service.logText();

        const auto answered = std::chrono::steady_clock::now();
        if (c.finalCode == 486) {
            ASSERT_TRUE(callee.send(invite.fromPort, answer(invite, callee, "486 Busy Here", "large", 0)));
            EXPECT_TRUE(W4Test::waitFor([&] { return service.get(call, "state") == "\"missed\""; },
                                        std::chrono::seconds(2)))
                << service.get(call, "state") << service.logText();
        } else {
            ASSERT_TRUE(callee.send(invite.fromPort, ok(invite, callee, "large", callee.port() + 2)));
            EXPECT_TRUE(W4Test::waitFor([&] { return service.get(call, "state") == "\"accepted\""; },
                                        std::chrono::seconds(2)))
                << service.get(call, "state") << service.logText();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::seconds(2));
        const std::vector<std::string> states = service.statesOf(call);
        EXPECT_NE(states.end(), std::find(states.begin(), states.end(), "ringing"));
        EXPECT_NE(states.end(), std::find(states.begin(), states.end(), c.finalCode == 486 ? "missed" : "accepted"));
        SipMessage ack;
        EXPECT_TRUE(callee.waitFor(ack, std::chrono::seconds(5), [](const SipMessage& m) { return m.method() == "ACK"; }));
        if (c.finalCode == 200) {
            EXPECT_EQ("true", service.post(call, "hangup"));
            SipMessage bye;
            if (callee.waitFor(bye, std::chrono::seconds(5), [](const SipMessage& m) { return m.method() == "BYE"; }))
                callee.send(bye.fromPort, "SIP/2.0 200 OK\nVia: " + bye.header("Via") + "\nFrom: " +
                                              bye.header("From") + "\nTo: " + bye.header("To") + "\nCall-ID: " +
                                              bye.header("Call-ID") + "\nCSeq: " + bye.header("CSeq") +
                                              "\nContent-Length: 0\n\n");
        }
        EXPECT_EQ(0u, callee.requests("CANCEL")) << service.logText();
        EXPECT_EQ(0, service.stop());
    }
}
