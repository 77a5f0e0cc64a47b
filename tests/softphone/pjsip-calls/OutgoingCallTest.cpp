// Outgoing calls of the engine "pjsip" over the service's pipes, to a sipp
// UAS on loopback: the call's states for each answer of the callee, and the
// hang-ups of either side.
#include "W4CallTestSupport.h"

#include <gtest/gtest.h>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::SippPeer;
using W4Test::SippRun;
using W4Test::TempDir;

namespace {

struct Case {
    const char* name;
    const char* scenario;
    const char* reply;                 // uas-refuse
    bool clientHangsUp;                // the client ends the answered call
    std::vector<std::string> states;   // the call's "stateChanged" events
};

} // namespace

TEST(OutgoingCall, StatesForEachAnswerOfTheCallee) {
    const Case cases[] = {
        {"180, 183, 200", "uas-ring-answer.xml", "", true, {"ringing", "accepted", "finished"}},
        {"200 without 180", "uas-answer.xml", "", true, {"accepted", "finished"}},
        {"404", "uas-refuse.xml", "404 Not Found", false, {"failed"}},
        // Refused before it rang: a ringing outgoing call that ends ends as
        // the call entity decides.
        {"486", "uas-refuse.xml", "486 Busy Here", false, {"finished"}},
        {"remote BYE", "uas-answer-bye.xml", "", false, {"ringing", "accepted", "finished"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SippPeer registrar(dir.str(), "registrar");
        ASSERT_TRUE(W4Test::startRegistrar(registrar));
        SippPeer callee(dir.str(), "uas");
        SippRun run;
        run.scenario = c.scenario;
        run.values["REPLY"] = c.reply;
        run.pauseMs = 200;
        ASSERT_TRUE(callee.start(run));

        CallService service;
        const std::string phone = service.phone();
        const std::string account = service.registeredAccount(phone, "alice", registrar.address());
        ASSERT_FALSE(account.empty()) << service.logText();
        const std::string call = FakeEngineService::unquoted(service.post(
            account, "dial", R"({"username":"svc","domain":")" + callee.address() + "\"}"));
        ASSERT_EQ(0u, call.rfind("call-", 0)) << call;

        auto inState = [&](const std::string& state) {
            return W4Test::waitFor([&] { return service.get(call, "state") == "\"" + state + "\""; },
                                   std::chrono::seconds(20));
        };
        ASSERT_TRUE(inState(c.clientHangsUp ? "accepted" : c.states.back())) << callee.log();
        if (c.clientHangsUp) {
            EXPECT_EQ("true", service.post(call, "hangup"));
            EXPECT_TRUE(inState("finished"));
        }
        EXPECT_EQ(0, callee.wait()) << callee.log();
        EXPECT_EQ(c.states, service.statesOf(call));
        EXPECT_EQ(c.clientHangsUp ? 1u : 0u, callee.receivedCount("BYE ")) << callee.messages();
        EXPECT_EQ(0, service.stop());
    }
}
