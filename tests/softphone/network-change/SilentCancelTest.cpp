// A CANCEL stays with the server its INVITE went to: a provider name with two
// addresses, the first of which registers the phone and answers its INVITE
// with 100 only, then answers the CANCEL of the client's hang-up not at all.
// A request that gets no answer moves on to the name's next address after
// 3.5 s (over UDP as over a connection), but a CANCEL sent to another server
// cancels nothing, and the first server must be neither left nor marked down
// for the INVITE's dialog: nothing of the call (nor a REGISTER) reaches the
// second address, watched well past that move, and the client still sees the
// call end. On both engines, over UDP and TCP ("counterpath" places no calls:
// its dial is refused and no INVITE leaves).
//
// The name lives in a hosts file of the test's own, mounted over /etc/hosts
// in a network and mount namespace of the test's copy: nothing leaves the
// host.
#include "W4AnsweringSipPeer.h"
#include "W4CallServiceFixture.h"
#include "W4HostsWorld.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using W4Test::AnsweringSipPeer;
using W4Test::CallService;
using W4Test::FakeEngineService;

const char* const TwoAddressesVariable = "W4_TEST_TWO_ADDRESSES";
const char* const Name = "pbx.talvo.test";
// The name's addresses, in this order.
const char* const FirstServer = "127.0.0.1";
const char* const SecondServer = "127.0.0.2";

// Runs the current test again with the name's addresses in its own hosts
// file, in a network namespace of its own; true in that copy.
bool inTwoAddressWorld() {
    return W4Test::inHostsWorld(TwoAddressesVariable, std::string(FirstServer) + " " + Name + "\n" + SecondServer + " " +
                                        Name + "\n");
}

struct Form {
    const char* name;
    const char* engine;
    const char* protocol;
    // The engine "counterpath" places no calls.
    bool dials;
};

void PrintTo(const Form& form, std::ostream* os) {
    *os << form.name;
}

class SilentCancel : public ::testing::TestWithParam<Form> {};

TEST_P(SilentCancel, StaysWithTheServerOfItsInvite) {
    if (!inTwoAddressWorld())
        return;
    const Form form = GetParam();
    AnsweringSipPeer first(FirstServer);
    ASSERT_TRUE(first.ok);
    AnsweringSipPeer second(SecondServer, first.port());
    ASSERT_TRUE(second.ok);
    first.stallCalls();
    // What of the call, or of the account, reached the second address.
    const auto atSecond = [&] {
        std::string seen;
        for (const char* method : {"REGISTER", "INVITE", "CANCEL", "ACK", "BYE"})
            if (second.count(method))
                seen += std::string(method) + " x" + std::to_string(second.count(method)) + " ";
        return seen;
    };

    CallService service(std::string(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", Name}});
    const std::string phone = FakeEngineService::unquoted(service.post(
        "softphone", "createPhone",
        R"({"contextId":"c1","engine":")" + std::string(form.engine) + R"(","version":"1.4090.0"})"));
    const std::string account = service.registeredAccount(phone, "alice", std::string(Name) + ":" +
                                                          std::to_string(first.port()), form.protocol);
    ASSERT_FALSE(account.empty()) << service.logText();
    ASSERT_GE(first.count("REGISTER"), 1u);

    const std::string call = FakeEngineService::unquoted(service.post(account, "dial", R"({"username":"bob"})"));
    if (!form.dials) {
        EXPECT_EQ("null", call);
        EXPECT_EQ(R"({"details":"","what":"Outcoming call creation is failed"})", service.get(account, "error"));
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(0u, first.count("INVITE"));
        EXPECT_EQ("", atSecond());
        EXPECT_EQ(0, service.stop());
        return;
    }
    ASSERT_EQ(0u, call.rfind("call-", 0)) << call << service.get(account, "error");
    ASSERT_TRUE(W4Test::waitFor([&] { return first.count("INVITE") >= 1; }, 10s)) << service.logText();
    // The client ends the call before it is answered: it ends for the client
    // at once, and the service sends CANCEL to the first address.
    EXPECT_EQ("true", service.post(call, "decline"));
    EXPECT_TRUE(service.inState(call, "finished")) << service.get(call, "state");
    ASSERT_TRUE(W4Test::waitFor([&] { return first.count("CANCEL") >= 1; }, 10s)) << service.logText();

    // Unanswered, the CANCEL would move on after 3.5 s (more on a loaded
    // machine): watched for 8 s.
    EXPECT_FALSE(W4Test::waitFor([&] { return !atSecond().empty(); }, 8s)) << atSecond() << service.logText();
    // The CANCEL stayed with the first address: sent again there over UDP
    // (after 0.5, 1.5 and 3.5 s at least), once over the connection.
    if (std::string(form.protocol) == "udp") {
        EXPECT_GE(first.count("CANCEL"), 4u);
    } else {
        EXPECT_EQ(1u, first.count("INVITE"));
        EXPECT_EQ(1u, first.count("CANCEL"));
    }
    EXPECT_EQ((std::vector<std::string>{"finished"}), service.statesOf(call));
    EXPECT_EQ(0, service.stop());
    EXPECT_EQ("", atSecond());
}

INSTANTIATE_TEST_SUITE_P(Forms, SilentCancel,
                         ::testing::Values(Form{"PjsipUdp", "pjsip", "udp", true},
                                           Form{"PjsipTcp", "pjsip", "tcp", true},
                                           Form{"CounterpathUdp", "counterpath", "udp", false},
                                           Form{"CounterpathTcp", "counterpath", "tcp", false}),
                         [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

} // namespace
