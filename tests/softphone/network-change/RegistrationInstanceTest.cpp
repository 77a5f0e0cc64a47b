// Each installation registers with an instance of its own (+sip.instance),
// kept in its user's data directory: two installations on machines of the
// same host name (here two services of one machine, each with a home of its
// own), or a pjsip and a counterpath phone of one user in one service, hold
// a binding each at a registrar that keeps bindings per instance and
// registration id (kamailio, with digest authentication), both ring, the end
// of one leaves the other's binding, and a restart replaces its own binding.
#include "W4Kamailio.h"
#include "W4PeerChild.h"
#include "W4PJSIPServiceFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using W4Test::Kamailio;

// An INVITE from outside the provider reaches the registered phones without
// a challenge.
const char* const CallsUnchallenged =
    "  if (is_method(\"INVITE\") && !has_totag()) { record_route(); if (lookup(\"location\")) { t_relay(); } "
    "else { sl_send_reply(\"404\", \"Not Found\"); } exit; }";

// A caller outside the provider: an INVITE for the user over UDP to the
// registrar from a loopback socket of its own, and its CANCEL, so that the
// phones it rang are free for the next call.
class Caller {
public:
    Caller(const Kamailio& registrar, const std::string& user, const std::string& tag)
        : m_registrar(registrar), m_user(user), m_tag(tag) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
            socklen_t length = sizeof local;
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
            m_self = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
        }
    }
    ~Caller() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    // True when the INVITE left.
    bool call() {
        const std::string body = "v=0\r\no=caller 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                 "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
        return send(head("INVITE") + "Contact: <sip:caller@" + m_self +
                    ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
    }
    // True when the CANCEL left.
    bool cancel() { return send(head("CANCEL") + "Content-Length: 0\r\n\r\n"); }

private:
    std::string head(const std::string& method) const {
        return method + " sip:" + m_user + "@" + m_registrar.address() + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP " +
               m_self + ";branch=z9hG4bK-w4inst" + m_tag + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:caller@" +
               m_self + ">;tag=w4inst" + m_tag + "\r\nTo: <sip:" + m_user + "@" + m_registrar.address() +
               ">\r\nCall-ID: w4inst" + m_tag + "@" + m_self + "\r\nCSeq: 1 " + method + "\r\n";
    }
    bool send(const std::string& message) {
        if (m_fd < 0 || m_self.empty())
            return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_registrar.sipPort);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        return ::sendto(m_fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(message.size());
    }

    const Kamailio& m_registrar;
    const std::string m_user;
    const std::string m_tag;
    int m_fd = -1;
    std::string m_self;
};

// One phone of the test: its service (shared when both phones live in one)
// and its account.
struct Phone {
    std::shared_ptr<W4Test::PJSIPService> service;
    std::string account;
};

// A phone of the engine in the service, its account of alice registered.
bool registerPhone(Phone& phone, const std::string& engine, const std::string& context, const Kamailio& registrar,
                   const std::string& protocol) {
    const std::string id = W4Test::FakeEngineService::unquoted(phone.service->post(
        "softphone", "createPhone",
        R"({"contextId":")" + context + R"(","engine":")" + engine + R"(","version":"1.4090.0"})"));
    phone.account = phone.service->account(id, "alice", "secret", registrar.address(), protocol);
    return phone.account != "null" && phone.service->post(phone.account, "register") == "true" &&
           phone.service->waitState(phone.account, "registered", 30s);
}

struct Pair {
    const char* name;
    const char* first;
    const char* second;
    // Both phones in one service (else a service each, homes apart).
    bool oneService;
    const char* protocol;
};

void PrintTo(const Pair& pair, std::ostream* os) {
    *os << pair.name;
}

class RegistrationInstance : public ::testing::TestWithParam<Pair> {};

TEST_P(RegistrationInstance, EachInstallationHoldsABindingOfItsOwn) {
    const Pair pair = GetParam();
    W4Test::TempDir dir;
    Kamailio::Options options;
    options.requestRouteHead = CallsUnchallenged;
    Kamailio registrar(dir / "kamailio", options);
    ASSERT_TRUE(registrar.started) << registrar.log();
    const auto bindingsText = [&] {
        std::string all;
        for (const auto& binding : registrar.bindings("alice"))
            all += binding + "\n";
        return all;
    };

    // The first phone's home outlives its service, for its restart.
    W4Test::TempDir home;
    const std::map<std::string, std::string> firstEnvironment{{"HOME", home.str()}};
    Phone first{std::make_shared<W4Test::PJSIPService>(std::string(), firstEnvironment), std::string()};
    ASSERT_EQ(W4Test::Ready, first.service->ready);
    Phone second{pair.oneService ? first.service : std::make_shared<W4Test::PJSIPService>(), std::string()};
    if (!pair.oneService)
        ASSERT_EQ(W4Test::Ready, second.service->ready);
    ASSERT_TRUE(registerPhone(first, pair.first, "c1", registrar, pair.protocol)) << first.service->logText();
    ASSERT_TRUE(registerPhone(second, pair.second, "c2", registrar, pair.protocol)) << second.service->logText();
    ASSERT_TRUE(W4Test::waitFor([&] { return registrar.bindings("alice").size() == 2; }, 10s))
        << bindingsText() << registrar.log();

    // Both ring.
    Caller both(registrar, "alice", "both");
    ASSERT_TRUE(both.call());
    EXPECT_NE("<no event>", first.service->waitEvent(R"("name":"incomingCall","objectId":")" + first.account, 15s))
        << registrar.log();
    EXPECT_NE("<no event>", second.service->waitEvent(R"("name":"incomingCall","objectId":")" + second.account, 15s))
        << registrar.log();
    ASSERT_TRUE(both.cancel());
    std::this_thread::sleep_for(1s);
    Caller left(registrar, "alice", "left");

    if (pair.oneService) {
        // One phone's account ends: the other's binding stays, and rings.
        ASSERT_EQ("true", first.service->post(first.account, "deregister"));
        ASSERT_TRUE(first.service->waitState(first.account, "unregistered", 20s));
        EXPECT_TRUE(W4Test::waitFor([&] { return registrar.bindings("alice").size() == 1; }, 10s)) << bindingsText();
        ASSERT_TRUE(left.call());
        EXPECT_NE("<no event>",
                  second.service->waitEvent(R"("name":"incomingCall","objectId":")" + second.account, 15s))
            << registrar.log();
        EXPECT_EQ(0, first.service->stop());
        EXPECT_TRUE(W4Test::waitFor([&] { return registrar.bindings("alice").empty(); }, 10s)) << bindingsText();
        return;
    }

    // The first service dies without a word (its binding may stay), and
    // starts again in the same home: it binds with the instance it had,
    // replacing its own binding, never the second's: two bindings, not three.
    first.service->client.kill(SIGKILL);
    first.service->client.wait(std::chrono::seconds(10));
    first.service = std::make_shared<W4Test::PJSIPService>(std::string(), firstEnvironment);
    ASSERT_EQ(W4Test::Ready, first.service->ready);
    const size_t before = registrar.registers().size();
    ASSERT_TRUE(registerPhone(first, pair.first, "c1", registrar, pair.protocol)) << first.service->logText();
    ASSERT_TRUE(W4Test::waitFor([&] { return registrar.registers().size() > before; }, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(2u, registrar.bindings("alice").size()) << bindingsText();

    // The first service's clean end leaves the second's binding, which rings.
    EXPECT_EQ(0, first.service->stop());
    EXPECT_TRUE(W4Test::waitFor([&] { return registrar.bindings("alice").size() == 1; }, 10s)) << bindingsText();
    ASSERT_TRUE(left.call());
    EXPECT_NE("<no event>", second.service->waitEvent(R"("name":"incomingCall","objectId":")" + second.account, 15s))
        << registrar.log();
    EXPECT_EQ(0, second.service->stop());
    EXPECT_TRUE(W4Test::waitFor([&] { return registrar.bindings("alice").empty(); }, 10s)) << bindingsText();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RegistrationInstance,
    ::testing::Values(Pair{"TwoPjsipServicesTcp", "pjsip", "pjsip", false, "TCP"},
                      Pair{"TwoCounterpathServicesTcp", "counterpath", "counterpath", false, "TCP"},
                      Pair{"PjsipAndCounterpathServicesTcp", "pjsip", "counterpath", false, "TCP"},
                      Pair{"PjsipAndCounterpathInOneServiceTcp", "pjsip", "counterpath", true, "TCP"}),
    [](const ::testing::TestParamInfo<Pair>& info) { return std::string(info.param.name); });

} // namespace
