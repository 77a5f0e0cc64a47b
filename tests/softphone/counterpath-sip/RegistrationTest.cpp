// Accounts of the engine "counterpath" registering with a real kamailio
// through the SDK's SIP helper, driven over the service's pipes.

#include "W4PJSIPServiceFixture.h"

#include <csignal>
#include <set>
#include <sstream>
#include <vector>
#include <thread>

#include <boost/filesystem.hpp>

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

// A registration that succeeds leaves no error record in the log and sends
// the client no error.
TEST_P(CounterPathRegisterOver, ASuccessfulRegistrationReportsNoError) {
    const std::string protocol = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    PJSIPService& service = rig.service;
    const std::string account = service.account(rig.phone(), "alice", "secret", rig.domain(protocol), protocol);
    EXPECT_EQ("true", service.post(account, "register"));
    ASSERT_TRUE(service.waitState(account, "registered")) << rig.kamailio.log();
    // Past the registration's last log lines.
    EXPECT_TRUE(W4Test::waitUntil([&] { return service.logText().find("pjsua_acc.c") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    service.get(account, "state"); // after every event sent before
    for (const std::string& event : service.events)
        EXPECT_EQ(std::string::npos, event.find("ERROR")) << event;
    std::istringstream log(service.logText());
    for (std::string line; std::getline(log, line);)
        EXPECT_EQ(std::string::npos, line.find(" ERROR ")) << line;
    EXPECT_EQ(0, service.stop());
}

INSTANTIATE_TEST_SUITE_P(CounterPathSip, CounterPathRegisterOver, ::testing::Values("udp", "tcp", "tls"));

// A wrong password, a forbidden user, an untrusted server certificate and
// a 2xx other than 200 end in the account's failure with the SDK's reason.
TEST(CounterPathSipRegistration, FailuresGiveTheReason) {
    Kamailio::Options options;
    options.users = {{"alice", "alicepw"}};
    options.forbiddenUsers = {"mallory"};
    options.requestRouteHead =
        R"(  if (is_method("REGISTER") && $tU == "trent") { sl_send_reply("202", "Accepted Later"); exit; })";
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
        // Only a 200 registers, as on the pjsip engine.
        {"trent", "secret", "udp", "Accepted Later"},
    };
    std::vector<std::string> accounts;
    for (const Case& c : cases) {
        const std::string account = service.account(phone, c.user, c.password, rig.domain(c.protocol), c.protocol);
        EXPECT_EQ("true", service.post(account, "register")) << c.user;
        EXPECT_TRUE(service.waitState(account, "unregistered")) << c.user;
        EXPECT_EQ(registrationError(c.details), service.get(account, "error")) << c.user << " " << c.protocol;
        accounts.push_back(account);
    }
    // The 202 made no registration the account keeps: its binding is taken
    // back.
    EXPECT_TRUE(rig.kamailio.waitRegisters(
        1, [](const Kamailio::Register& r) { return r.user == "trent" && r.expires == "0"; }));
    // Nothing came to the registrar over TLS.
    for (const Kamailio::Register& r : rig.kamailio.registers())
        EXPECT_NE("tls", r.protocol);
    // Ending a registration that already failed has nothing to do: no
    // warning, and none that says only "Failure".
    EXPECT_EQ("true", service.post(accounts.front(), "deregister"));
    EXPECT_EQ(0, service.stop());
    std::istringstream log(service.logText());
    for (std::string line; std::getline(log, line);) {
        if (line.find("[WARN") == std::string::npos)
            continue;
        EXPECT_EQ(std::string::npos, line.find("Deregistration of")) << line;
        EXPECT_FALSE(line.size() >= 10 && line.compare(line.size() - 10, 10, " - Failure") == 0) << line;
    }
}

// The helper's pjsip checks the server's certificate by the kind of the
// account's host: a common name beside alternative names for another host,
// and the address written as a DNS name, are refused before anything is
// sent; an iPAddress entry, or a common name without alternative names,
// passes.
TEST(CounterPathSipRegistration, ServerNamesAreMatchedByTheirKind) {
    struct Case {
        const char* name;
        const char* commonName;
        const char* altNames;
        bool registers;
    };
    const Case cases[] = {
        {"commonNameBesideOtherAltNames", "127.0.0.1", "DNS:other.example", false},
        {"addressAsDnsName", "server", "DNS:127.0.0.1", false},
        {"addressEntry", "server", "IP:127.0.0.1", true},
        {"commonNameWithoutAltNames", "127.0.0.1", "", true},
    };
    for (const Case& c : cases) {
        W4Test::TempDir dir;
        W4Test::CertificateAuthority ca(dir / "ca");
        const auto server = ca.issue("server", c.commonName, c.altNames);
        ASSERT_TRUE(ca.ok() && server.ok) << c.name;
        Kamailio::Options options;
        options.tlsCertificate = server.certificate;
        options.tlsKey = server.key;
        Kamailio kamailio(dir / "kamailio", options);
        ASSERT_TRUE(kamailio.started) << kamailio.log();
        PJSIPService service(ca.certificate());
        const std::string phone = W4Test::FakeEngineService::unquoted(service.post(
            "softphone", "createPhone", R"({"contextId":"c1","engine":"counterpath","version":"1.4090.0"})"));
        const std::string account = service.account(phone, "alice", "secret", kamailio.tlsAddress(), "tls");
        EXPECT_EQ("true", service.post(account, "register")) << c.name;
        if (c.registers) {
            EXPECT_TRUE(service.waitState(account, "registered")) << c.name << kamailio.log();
        } else {
            EXPECT_TRUE(service.waitState(account, "unregistered")) << c.name;
            EXPECT_EQ(registrationError("Certificate validation failure"), service.get(account, "error")) << c.name;
            EXPECT_TRUE(kamailio.registers().empty()) << c.name << kamailio.log();
        }
        EXPECT_EQ(0, service.stop()) << c.name;
    }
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

// A helper that stops running (SIGSTOP) and so stops reading its socket
// freezes nothing: more requests than that socket holds are answered, the
// helper is given up and its account reported unregistered, and the
// service still ends soon after its input closes, leaving no helper behind.
TEST(CounterPathSipRegistration, AStoppedHelperIsGivenUpAndTheServiceGoesOn) {
    using Clock = std::chrono::steady_clock;
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    PJSIPService& service = rig.service;
    const std::string phone = rig.phone();
    const std::string account = service.account(phone, "alice", "secret", rig.domain("udp"), "udp");
    EXPECT_EQ("true", service.post(account, "register"));
    ASSERT_TRUE(service.waitState(account, "registered")) << rig.kamailio.log();
    std::smatch first;
    const std::string devices = service.get(phone, "playbackDevices");
    ASSERT_TRUE(std::regex_search(devices, first, std::regex("\"([^\"]+)\""))) << devices;
    const std::string device = first[1];

    const pid_t helper = rig.helper();
    ASSERT_TRUE(alive(helper));
    struct Killer {
        pid_t pid;
        ~Killer() { ::kill(pid, SIGKILL); }
    } killer{helper};
    ASSERT_EQ(0, ::kill(helper, SIGSTOP));

    // Each codec priority and each volume goes on to the helper: more
    // messages than its socket holds.
    for (int i = 0; i < 310; ++i) {
        const auto sent = Clock::now();
        const std::string answer =
            i % 31 == 0 ? service.request(device, "setVolume", "post", std::to_string(i % 100))
                        : service.request(phone, "setCodecPriority", "post",
                                          R"({"name":"PCMA","priority":)" + std::to_string(100 + i) + "}");
        ASSERT_NE(std::string::npos, answer.find("\"response\":true")) << i << " " << answer;
        ASSERT_LT(Clock::now() - sent, std::chrono::seconds(5)) << i;
    }
    const auto asked = Clock::now();
    EXPECT_EQ(R"("1.4090.0")", service.get("softphone", "version"));
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2));
    EXPECT_TRUE(service.waitState(account, "unregistered", std::chrono::seconds(10)));
    EXPECT_EQ(registrationError("SIP helper ended"), service.get(account, "error"));

    const auto closed = Clock::now();
    service.client.closeInput();
    EXPECT_EQ(0, service.client.wait(std::chrono::seconds(20)));
    EXPECT_LT(Clock::now() - closed, std::chrono::seconds(11));
    EXPECT_TRUE(W4Test::waitUntil([&] { return !alive(helper); }));
}

namespace {

// The sockets and pipes a process holds open, as "socket:[inode]" and
// "pipe:[inode]".
std::set<std::string> openChannels(pid_t pid) {
    std::set<std::string> found;
    const boost::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
        const std::string target = boost::filesystem::read_symlink(it->path(), error).string();
        if (target.rfind("socket:", 0) == 0 || target.rfind("pipe:", 0) == 0)
            found.insert(target);
    }
    return found;
}

} // namespace

// The helper keeps nothing of the service's descriptors but its end of the
// socket pair: not the SIP and RTP sockets of a "pjsip" phone in the same
// service, nor the service's pipes.
TEST(CounterPathSipRegistration, TheHelperInheritsNoSocketOrPipeOfTheService) {
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    PJSIPService& service = rig.service;
    const std::string pjsip = service.phone("c1");
    const std::string bob = service.account(pjsip, "bob", "secret", rig.domain("udp"), "udp");
    EXPECT_EQ("true", service.post(bob, "register"));
    ASSERT_TRUE(service.waitState(bob, "registered")) << rig.kamailio.log();
    const std::string counterpath = W4Test::FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c2","engine":"counterpath","version":"1.4090.0"})"));
    ASSERT_NE("null", counterpath);
    const pid_t helper = rig.helper();
    ASSERT_TRUE(alive(helper));

    const std::set<std::string> own = openChannels(service.client.pid());
    const std::set<std::string> helpers = openChannels(helper);
    ASSERT_GE(own.size(), 3u);
    ASSERT_FALSE(helpers.empty());
    for (const std::string& channel : helpers)
        EXPECT_EQ(0u, own.count(channel)) << channel;
    EXPECT_EQ(0, service.stop());
}

// The service's input closes while its helper is stopped and still taken
// for alive: the service ends within its bound all the same, and takes the
// helper with it.
TEST(CounterPathSipRegistration, TheServiceEndsPromptlyBesideAStoppedHelper) {
    using Clock = std::chrono::steady_clock;
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    PJSIPService& service = rig.service;
    const std::string phone = rig.phone();
    const std::string account = service.account(phone, "alice", "secret", rig.domain("udp"), "udp");
    EXPECT_EQ("true", service.post(account, "register"));
    ASSERT_TRUE(service.waitState(account, "registered")) << rig.kamailio.log();
    const pid_t helper = rig.helper();
    ASSERT_TRUE(alive(helper));
    struct Killer {
        pid_t pid;
        ~Killer() { ::kill(pid, SIGKILL); }
    } killer{helper};
    ASSERT_EQ(0, ::kill(helper, SIGSTOP));

    const auto closed = Clock::now();
    service.client.closeInput();
    EXPECT_EQ(0, service.client.wait(std::chrono::seconds(20)));
    EXPECT_LT(Clock::now() - closed, std::chrono::seconds(11));
    EXPECT_TRUE(W4Test::waitUntil([&] { return !alive(helper); }));
}
