// Calls whose INVITE never reaches the callee, on both engines, in a world
// where nothing leaves the host: a dial to a name that does not resolve, or
// to a domain whose transport the account cannot use, fails with its cause
// (or is refused at once) rather than reading like the callee's hang-up, and
// calls hung up while their name is still looked up give their slots back
// at once.

#include "W4CallServiceFixture.h"
#include "W4LoopbackSocket.h"
#include "W4SilentNameserver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::Kamailio;

namespace {

class UnsentCall : public ::testing::TestWithParam<std::string> {};

// The service with a phone of the test's engine and alice registered at
// kamailio by its address: no name of the account's is looked up.
struct Rig {
    explicit Rig(const W4Test::TempDir& dir)
        : kamailio(dir / "kamailio", [] {
              Kamailio::Options options;
              options.auth = false;
              return options;
          }()),
          service(std::string(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}})
    {
    }
    bool start(const std::string& engine)
    {
        if (!kamailio.started || service.ready != W4Test::Ready)
            return false;
        phone = FakeEngineService::unquoted(service.post(
            "softphone", "createPhone", R"({"contextId":"c1","engine":")" + engine + R"(","version":"1.4090.0"})"));
        alice = service.registeredAccount(phone, "alice", kamailio.address());
        return !alice.empty();
    }
    std::string dial(const std::string& domain)
    {
        return FakeEngineService::unquoted(
            service.post(alice, "dial", R"({"username":"bob","domain":")" + domain + "\"}"));
    }
    Kamailio kamailio;
    CallService service;
    std::string phone;
    std::string alice;
};

std::string unsentError(const std::string& details)
{
    return R"({"details":")" + details + R"(","what":"Outcoming call creation is failed"})";
}

} // namespace

// A dial whose INVITE cannot leave ends "failed" with an error naming the
// cause, never "finished" with no error as a callee's hang-up does; an
// engine that places no outgoing calls refuses the dial at once. The name
// server refuses every query here, so a name fails its ten lookups in about
// five seconds.
TEST_P(UnsentCall, ADialThatCannotLeaveFailsWithItsCause)
{
    if (!std::getenv(W4Test::SilentWorldVariable)) {
        W4Test::TempDir dir;
        EXPECT_TRUE(W4Test::passesInSilentWorld(dir));
        return;
    }
    W4Test::TempDir dir;
    Rig rig(dir);
    ASSERT_TRUE(rig.start(GetParam())) << rig.kamailio.log();
    const std::string overTcp = rig.service.registeredAccount(rig.phone, "carol", rig.kamailio.address(), "tcp");
    ASSERT_FALSE(overTcp.empty()) << rig.kamailio.log();
    unsigned refusingPort = 0;
    const int refusing = W4Test::boundLoopbackTcp(refusingPort); // bound, never listening
    ASSERT_GE(refusing, 0);
    struct Case {
        std::string account;
        std::string domain;
        std::string details; // how the pjsip engine's error details begin; empty: any error
    };
    const std::vector<Case> cases{
        {rig.alice, "nowhere.test", "the callee's domain does not resolve"},
        {rig.alice, "nowhere.test:5060", "the callee's domain does not resolve"},
        {overTcp, "nowhere.test", "the callee's domain does not resolve"},
        {overTcp, "127.0.0.1:" + std::to_string(refusingPort), "the call could not be sent: "},
        {rig.alice, "127.0.0.1:" + std::to_string(rig.kamailio.sipPort) + ";transport=tcp", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        const std::string call = FakeEngineService::unquoted(
            rig.service.post(c.account, "dial", R"({"username":"bob","domain":")" + c.domain + "\"}"));
        if (GetParam() == "counterpath") {
            EXPECT_EQ("null", call);
            // A URI parameter in the domain is refused by its form first,
            // on both engines.
            if (c.domain.find(';') == std::string::npos)
                EXPECT_EQ(unsentError(""), rig.service.get(c.account, "error"));
            else
                EXPECT_NE("null", rig.service.get(c.account, "error"));
            continue;
        }
        if (call == "null") {
            // Refused at once: the account says why.
            EXPECT_NE("null", rig.service.get(c.account, "error"));
            continue;
        }
        ASSERT_TRUE(W4Test::waitFor([&] { return rig.service.get(call, "state") != R"("calling")"; },
                                    std::chrono::seconds(40)));
        EXPECT_EQ(std::vector<std::string>{"failed"}, rig.service.statesOf(call));
        const std::string error = rig.service.get(call, "error");
        EXPECT_NE("null", error);
        if (!c.details.empty()) {
            EXPECT_EQ(0u, error.find(R"({"details":")" + c.details)) << error;
            EXPECT_NE(std::string::npos, error.find(R"("what":"Outcoming call creation is failed")")) << error;
        }
    }
    ::close(refusing);
    EXPECT_EQ(0, rig.service.stop());
}

// Ten calls, each hung up ("decline") while its name is still looked up (the
// name server never answers), end at once and give their slots back: a dial
// to an address right after them is placed and answered, and a call to the
// account rings it, on both engines. A call left to its lookup fails when
// its INVITE times out, with the cause.
TEST_P(UnsentCall, CallsHungUpWhileTheirNameIsLookedUpLeaveEverySlotFree)
{
    if (!std::getenv(W4Test::SilentWorldVariable)) {
        W4Test::TempDir dir;
        EXPECT_TRUE(W4Test::passesInSilentWorld(dir));
        return;
    }
    W4Test::SilentNameserver nameserver;
    ASSERT_TRUE(nameserver.bound);
    W4Test::TempDir dir;
    Rig rig(dir);
    ASSERT_TRUE(rig.start(GetParam())) << rig.kamailio.log();
    const bool places = GetParam() == "pjsip";

    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const std::string call = rig.dial("callee.test");
        if (!places) {
            EXPECT_EQ("null", call);
            continue;
        }
        ASSERT_NE("null", call);
        EXPECT_EQ("true", rig.service.post(call, "decline"));
        EXPECT_TRUE(W4Test::waitFor([&] { return rig.service.get(call, "state") == R"("finished")"; },
                                    std::chrono::seconds(5)))
            << rig.service.get(call, "state");
        EXPECT_EQ("null", rig.service.get(call, "error"));
    }
    if (places) {
        EXPECT_GT(nameserver.queries(), 0) << "the callee's name was never looked up";
    }

    if (places) {
        W4Test::SippPeer callee(dir.str(), "uas");
        W4Test::SippRun run;
        run.scenario = "uas-answer.xml";
        ASSERT_TRUE(callee.start(run));
        const std::string call = rig.dial(callee.address());
        ASSERT_NE("null", call) << rig.service.get(rig.alice, "error");
        EXPECT_TRUE(rig.service.inState(call, "accepted")) << callee.log();
        EXPECT_EQ("true", rig.service.post(call, "hangup"));
        EXPECT_EQ(0, callee.wait()) << callee.log();
    }

    W4Test::SippPeer caller(dir.str(), "uac");
    W4Test::SippRun run;
    run.scenario = "uac-call.xml";
    run.remote = rig.kamailio.address();
    run.values["REQUEST_URI"] = "sip:alice@" + rig.kamailio.address();
    run.values["TO_URI"] = "sip:alice@" + rig.kamailio.address();
    run.pauseMs = 500;
    ASSERT_TRUE(caller.start(run));
    const std::string incoming = rig.service.incomingCall(rig.alice);
    ASSERT_FALSE(incoming.empty()) << caller.log();
    EXPECT_EQ("true", rig.service.post(incoming, "accept"));
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_TRUE(rig.service.inState(incoming, "finished"));

    // A call left to its lookup fails once its INVITE's 32 s run out.
    if (places) {
        const std::string call = rig.dial("callee.test");
        ASSERT_NE("null", call);
        ASSERT_TRUE(W4Test::waitFor([&] { return rig.service.get(call, "state") != R"("calling")"; },
                                    std::chrono::seconds(60)));
        EXPECT_EQ(std::vector<std::string>{"failed"}, rig.service.statesOf(call));
        EXPECT_EQ(unsentError("the callee's domain was not resolved in time"), rig.service.get(call, "error"));
    }
    EXPECT_EQ(0, rig.service.stop());
}

INSTANTIATE_TEST_SUITE_P(Engines, UnsentCall, ::testing::Values("pjsip", "counterpath"));
