// Accounts of the engine "counterpath" registering with a real kamailio
// through the SDK's SIP helper, driven over the service's pipes.

#include "W4PJSIPServiceFixture.h"

#include <csignal>

#include <gtest/gtest.h>

using W4Test::Kamailio;
using W4Test::PJSIPService;

namespace {

const std::string UserAgentPrefix = "Talvo Softphone CounterPath 1.4090.0, SDK ";

struct Rig {
    explicit Rig(Kamailio::Options options = Kamailio::Options(), bool trustRegistrar = true)
        : ca(dir / "ca"), other(dir / "other-ca", "Other CA"), server(ca.issue("server")),
          kamailio(dir / "kamailio", withTls(options, server)),
          service(trustRegistrar ? ca.certificate() : other.certificate(),
                  {{"W4_CPSDK_CONTROL_SOCKET", "../sdk.sock"}}) {}

    static Kamailio::Options withTls(Kamailio::Options options, const W4Test::CertificateAuthority::Issued& issued) {
        options.tlsCertificate = issued.certificate;
        options.tlsKey = issued.key;
        return options;
    }

    std::string domain(const std::string& protocol) const {
        return protocol == "tls" ? kamailio.tlsAddress() : kamailio.address();
    }

    std::string phone() {
        return W4Test::FakeEngineService::unquoted(service.post(
            "softphone", "createPhone", R"({"contextId":"c1","engine":"counterpath","version":"1.4090.0"})"));
    }

    // The helper's pid, from the SDK's test control.
    pid_t helper() {
        const std::string answer = W4Test::socketCommand((service.dir / "sdk.sock").string(), "helper-pid");
        return answer.rfind("ok ", 0) == 0 ? static_cast<pid_t>(std::stol(answer.substr(3))) : -1;
    }

    W4Test::TempDir dir;
    W4Test::CertificateAuthority ca;
    W4Test::CertificateAuthority other;
    W4Test::CertificateAuthority::Issued server;
    Kamailio kamailio;
    PJSIPService service;
};

std::string registrationError(const std::string& details) {
    return R"({"details":")" + details + R"(","what":"Registration is failed"})";
}

bool alive(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

} // namespace

class CounterPathRegisterOver : public ::testing::TestWithParam<std::string> {};

// Digest registration through the helper, the user agent kamailio sees, and
// an un-REGISTER on deregistration.
TEST_P(CounterPathRegisterOver, RegistersAndDeregisters) {
    const std::string protocol = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.ca.ok() && rig.server.ok);
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    PJSIPService& service = rig.service;
    ASSERT_EQ(W4Test::Ready, service.ready);

    const std::string phone = rig.phone();
    const std::string account = service.account(phone, "alice", "secret", rig.domain(protocol), protocol);
    EXPECT_EQ("true", service.post(account, "register"));
    ASSERT_TRUE(service.waitState(account, "registered")) << rig.kamailio.log();
    EXPECT_EQ("null", service.get(account, "error"));

    const auto registers = rig.kamailio.registers();
    ASSERT_GE(registers.size(), 2u);
    const Kamailio::Register& last = registers.back();
    EXPECT_EQ("alice", last.user);
    EXPECT_EQ("alice", last.authorization);
    EXPECT_EQ(0u, last.userAgent.find(UserAgentPrefix)) << last.userAgent;
    EXPECT_GT(last.userAgent.size(), UserAgentPrefix.size());
    EXPECT_EQ(protocol, last.protocol);
    EXPECT_EQ("3600", last.expires);
    // The helper's SIP stack logs through the SDK's logger into the service's log.
    EXPECT_TRUE(W4Test::waitUntil([&] { return service.logText().find("pjsua_acc.c") != std::string::npos; }));

    EXPECT_EQ("true", service.post(account, "deregister"));
    EXPECT_TRUE(rig.kamailio.waitRegisters(1, [](const Kamailio::Register& r) { return r.expires == "0"; }))
        << rig.kamailio.log();
    EXPECT_TRUE(service.waitState(account, "unregistered"));

    // A second registration cycle works the same.
    EXPECT_EQ("true", service.post(account, "register"));
    EXPECT_TRUE(service.waitState(account, "registered"));
    const pid_t helper = rig.helper();
    EXPECT_TRUE(alive(helper));
    // Shut-down un-REGISTERs and leaves no helper behind.
    EXPECT_EQ(0, service.stop());
    EXPECT_TRUE(rig.kamailio.waitRegisters(2, [](const Kamailio::Register& r) { return r.expires == "0"; }))
        << rig.kamailio.log();
    EXPECT_TRUE(W4Test::waitUntil([&] { return !alive(helper); }));
}

INSTANTIATE_TEST_SUITE_P(CounterPathSip, CounterPathRegisterOver, ::testing::Values("udp", "tcp", "tls"));

// A wrong password, a forbidden user and an untrusted server certificate
// end in the account's failure with the SDK's reason.
TEST(CounterPathSipRegistration, FailuresGiveTheReason) {
    Kamailio::Options options;
    options.users = {{"alice", "alicepw"}};
    options.forbiddenUsers = {"mallory"};
    Rig rig(options, false);
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    PJSIPService& service = rig.service;
    const std::string phone = rig.phone();
    struct Case {
        std::string user, password, protocol, details;
    };
    const Case cases[] = {
        {"alice", "wrong", "udp", "Unauthorized"},
        {"mallory", "secret", "tcp", "Forbidden"},
        {"alice", "alicepw", "tls", "Certificate validation failure"},
    };
    for (const Case& c : cases) {
        const std::string account = service.account(phone, c.user, c.password, rig.domain(c.protocol), c.protocol);
        EXPECT_EQ("true", service.post(account, "register")) << c.user;
        EXPECT_TRUE(service.waitState(account, "unregistered")) << c.user;
        EXPECT_EQ(registrationError(c.details), service.get(account, "error")) << c.user << " " << c.protocol;
    }
    // Nothing came to the registrar over TLS.
    for (const Kamailio::Register& r : rig.kamailio.registers())
        EXPECT_NE("tls", r.protocol);
    EXPECT_EQ(0, service.stop());
}

// The helper dies: its accounts are reported unregistered, the service goes
// on, and the next registration starts a new helper.
TEST(CounterPathSipRegistration, HelperDeathUnregistersAndTheServiceGoesOn) {
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    PJSIPService& service = rig.service;
    const std::string phone = rig.phone();
    const std::string account = service.account(phone, "alice", "secret", rig.domain("udp"), "udp");
    EXPECT_EQ("true", service.post(account, "register"));
    ASSERT_TRUE(service.waitState(account, "registered")) << rig.kamailio.log();

    const pid_t helper = rig.helper();
    ASSERT_TRUE(alive(helper));
    ASSERT_EQ(0, ::kill(helper, SIGKILL));
    EXPECT_TRUE(service.waitState(account, "unregistered"));
    EXPECT_EQ(registrationError("SIP helper ended"), service.get(account, "error"));
    EXPECT_EQ(R"("unregistered")", service.get(account, "state"));

    const std::string again = service.account(phone, "alice", "secret", rig.domain("udp"), "udp");
    EXPECT_EQ("true", service.post(again, "register"));
    EXPECT_TRUE(service.waitState(again, "registered"));
    const pid_t next = rig.helper();
    EXPECT_TRUE(alive(next));
    EXPECT_NE(helper, next);
    EXPECT_EQ(0, service.stop());
    EXPECT_TRUE(W4Test::waitUntil([&] { return !alive(next); }));
}

// A service killed outright takes its helper with it.
TEST(CounterPathSipRegistration, NoHelperOutlivesAKilledService) {
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    const std::string phone = rig.phone();
    const pid_t helper = rig.helper();
    ASSERT_TRUE(alive(helper));
    const std::string parent = W4Test::commandOutput("ps -o ppid= -p " + std::to_string(helper));
    ASSERT_FALSE(parent.empty());
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(std::stol(parent)), SIGKILL));
    EXPECT_TRUE(W4Test::waitUntil([&] { return !alive(helper); }));
}

// The engines "pjsip" and "counterpath" in one service: each has its own
// pjsua, and both register.
TEST(CounterPathSipRegistration, RegistersBesideAPjsipPhone) {
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    PJSIPService& service = rig.service;
    const std::string pjsip = service.phone("c1");
    const std::string counterpath = W4Test::FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c2","engine":"counterpath","version":"1.4090.0"})"));
    ASSERT_NE("null", pjsip);
    ASSERT_NE("null", counterpath);
    const std::string bob = service.account(pjsip, "bob", "secret", rig.domain("udp"), "udp");
    const std::string alice = service.account(counterpath, "alice", "secret", rig.domain("tls"), "tls");
    EXPECT_EQ("true", service.post(bob, "register"));
    EXPECT_EQ("true", service.post(alice, "register"));
    EXPECT_TRUE(service.waitState(bob, "registered")) << rig.kamailio.log();
    EXPECT_TRUE(service.waitState(alice, "registered")) << rig.kamailio.log();
    bool pjsipAgent = false, counterpathAgent = false;
    for (const Kamailio::Register& r : rig.kamailio.registers()) {
        pjsipAgent = pjsipAgent || (r.user == "bob" && r.userAgent == "Talvo Softphone PJSIP 1.4090.0");
        counterpathAgent = counterpathAgent || (r.user == "alice" && r.userAgent.find(UserAgentPrefix) == 0);
    }
    EXPECT_TRUE(pjsipAgent);
    EXPECT_TRUE(counterpathAgent);
    EXPECT_EQ(0, service.stop());
}
