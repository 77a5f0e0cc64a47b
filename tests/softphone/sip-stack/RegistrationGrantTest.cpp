// What a registrar grants, against both engines over the service's pipes: a
// raw registrar of the test's own answers the account's REGISTER with a 200
// that grants no time, or one that grants 2^31 s and more.

#include "W4EngineRig.h"

#include <gtest/gtest.h>

using W4Test::CallService;
using W4Test::EngineService;
using W4Test::RawSipPeer;
using W4Test::SipMessage;

namespace {

// Registers a new UDP account of the rig with the peer as registrar,
// answering its first REGISTER with a grant of expires; the account's id.
std::string registerWith(EngineService& rig, RawSipPeer& registrar, const std::string& expires) {
    const std::string account = rig.service.account(rig.phone, "alice", "secret", registrar.address(), "udp");
    if (rig.service.post(account, "register") != "true")
        return std::string();
    SipMessage reg;
    if (!registrar.waitFor(reg, std::chrono::seconds(10), [](const SipMessage& m) { return m.method() == "REGISTER"; }))
        return std::string();
    registrar.send(reg.fromPort, W4Test::registered(reg, expires));
    return account;
}

bool sawState(const CallService& service, const std::string& account, const std::string& state) {
    const std::string event =
        R"({"event":{"data":[")" + state + R"("],"name":"stateChanged","objectId":")" + account + R"("}})";
    for (const std::string& e : service.events)
        if (e == event)
            return true;
    return false;
}

} // namespace

class RegistrationGrant : public ::testing::TestWithParam<std::string> {};

// A 200 with Expires 0 (and expires=0 on the Contact) leaves no binding: the
// account never reads "registered" and carries the reason.
TEST_P(RegistrationGrant, NoTimeGrantedIsAFailedRegistration) {
    EngineService rig(GetParam());
    RawSipPeer registrar;
    ASSERT_TRUE(registrar.bound());
    const std::string account = registerWith(rig, registrar, "0");
    ASSERT_FALSE(account.empty());
    CallService& service = rig.service;
    EXPECT_TRUE(service.waitState(account, "unregistered", std::chrono::seconds(10)));
    EXPECT_FALSE(sawState(service, account, "registered"));
    EXPECT_EQ(R"("unregistered")", service.get(account, "state"));
    EXPECT_EQ(R"({"details":"Registration granted no time","what":"Registration is failed"})",
              service.get(account, "error"));
    EXPECT_EQ(0, service.stop());
}

// Grants of 2^31 s and more are refreshed no later than the 3600 s asked
// for: never at a wrapped or negative delay (no burst of REGISTERs), never
// not at all.
TEST_P(RegistrationGrant, HugeGrantsAreRefreshedAtTheIntervalAskedFor) {
    for (const char* grant : {"4294967295", "2147483648"}) {
        SCOPED_TRACE(grant);
        EngineService rig(GetParam());
        RawSipPeer registrar;
        ASSERT_TRUE(registrar.bound());
        const std::string account = registerWith(rig, registrar, grant);
        ASSERT_FALSE(account.empty());
        CallService& service = rig.service;
        ASSERT_TRUE(service.waitState(account, "registered", std::chrono::seconds(10)));
        EXPECT_TRUE(W4Test::waitUntil(
            [&] { return service.logText().find("will re-register in 3600 seconds") != std::string::npos; },
            std::chrono::seconds(10), std::chrono::milliseconds(200)))
            << service.logText();
        EXPECT_EQ(std::string::npos, service.logText().find("will re-register in -"));
        // No REGISTER follows at once.
        SipMessage again;
        EXPECT_FALSE(registrar.waitFor(again, std::chrono::seconds(3),
                                       [](const SipMessage& m) { return m.method() == "REGISTER"; }))
            << again.text;
        EXPECT_EQ(R"("registered")", service.get(account, "state"));
        EXPECT_EQ(0, service.stop());
    }
}

INSTANTIATE_TEST_SUITE_P(SipStack, RegistrationGrant, ::testing::Values("pjsip", "counterpath"));
