// Accounts of the engine "pjsip" registering with a real kamailio over UDP,
// TCP and TLS, driven over the service's pipes.

#include "W4PJSIPServiceFixture.h"
#include "W4RawSipPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/algorithm/string/case_conv.hpp>

using W4Test::Kamailio;
using W4Test::PJSIPService;

namespace {

const std::string UserAgent = "Talvo Softphone PJSIP 1.4090.0";

struct Rig {
    // A registrar with TLS (certificate from the test's CA), and the service
    // trusting that CA.
    explicit Rig(Kamailio::Options options = Kamailio::Options(), bool trustRegistrar = true)
        : ca(dir / "ca"), other(dir / "other-ca", "Other CA"), server(ca.issue("server")),
          kamailio(dir / "kamailio", withTls(options, server)),
          service(trustRegistrar ? ca.certificate() : other.certificate(), environment) {}

    static Kamailio::Options withTls(Kamailio::Options options, const W4Test::CertificateAuthority::Issued& issued) {
        options.tlsCertificate = issued.certificate;
        options.tlsKey = issued.key;
        return options;
    }

    std::string domain(const std::string& protocol) const {
        return protocol == "tls" ? kamailio.tlsAddress() : kamailio.address();
    }

    W4Test::TempDir dir;
    std::map<std::string, std::string> environment;
    W4Test::CertificateAuthority ca;
    W4Test::CertificateAuthority other;
    W4Test::CertificateAuthority::Issued server;
    Kamailio kamailio;
    PJSIPService service;
};

std::string registrationError(const std::string& details) {
    return R"({"details":")" + details + R"(","what":"Registration is failed"})";
}

} // namespace

class RegisterOver : public ::testing::TestWithParam<std::string> {};

// Registration with digest authentication, what kamailio sees, and a
// deregistration that returns once the registrar has answered.
TEST_P(RegisterOver, RegistersAndDeregisters) {
    const std::string protocol = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.ca.ok() && rig.server.ok);
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    PJSIPService& service = rig.service;
    ASSERT_EQ(W4Test::Ready, service.ready);

    const std::string phone = service.phone();
    const std::string account = service.account(phone, "alice", "secret", rig.domain(protocol), protocol);
    ASSERT_TRUE(std::regex_match(account, std::regex(R"(account-\d+)"))) << account;
    EXPECT_EQ("true", service.post(account, "register"));
    ASSERT_TRUE(service.waitState(account, "registering"));
    ASSERT_TRUE(service.waitState(account, "registered")) << rig.kamailio.log();
    EXPECT_EQ(R"("registered")", service.get(account, "state"));
    EXPECT_EQ("null", service.get(account, "error"));

    const auto registers = rig.kamailio.registers();
    ASSERT_GE(registers.size(), 2u);
    // The first REGISTER is challenged, the second carries the credentials.
    const Kamailio::Register& last = registers.back();
    EXPECT_EQ("alice", last.user);
    EXPECT_EQ("alice", last.authorization);
    EXPECT_EQ(UserAgent, last.userAgent);
    EXPECT_EQ("3600", last.expires);
    EXPECT_EQ(protocol, last.protocol);
    EXPECT_EQ(0u, last.contact.find("<sip:alice@")) << last.contact;
    if (protocol != "udp") {
        EXPECT_NE(std::string::npos, last.contact.find(";transport=" + boost::algorithm::to_upper_copy(protocol)))
            << last.contact;
    }

    // The answer comes after the registrar's 200 to the un-REGISTER.
    EXPECT_EQ("true", service.post(account, "deregister"));
    const auto after = rig.kamailio.registers();
    ASSERT_GT(after.size(), registers.size());
    EXPECT_EQ("0", after.back().expires);
    EXPECT_TRUE(service.waitState(account, "unregistered"));
    EXPECT_EQ(R"("unregistered")", service.get(account, "state"));
    EXPECT_EQ("null", service.get(account, "error"));
    EXPECT_TRUE(W4Test::waitUntil([&] { return service.logText().find("Normally unregistered") != std::string::npos; }));

    // The account registers again.
    EXPECT_EQ("true", service.post(account, "register"));
    EXPECT_TRUE(service.waitState(account, "registered"));
    EXPECT_EQ(0, service.stop());
}

INSTANTIATE_TEST_SUITE_P(PJSIPEngine, RegisterOver, ::testing::Values("udp", "tcp", "tls"));

// Refusals by the registrar end in the account's failure with the reason,
// and the account is deregistered.
TEST(PJSIPEngineRegistration, RefusalsGiveTheReason) {
    Kamailio::Options options;
    options.users = {{"alice", "alicepw"}};
    options.forbiddenUsers = {"mallory"};
    options.requestRouteHead =
        R"(  if (is_method("REGISTER") && $tU == "trent") { sl_send_reply("202", "Accepted Later"); exit; })";
    Rig rig(options);
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    PJSIPService& service = rig.service;
    const std::string phone = service.phone();
    struct Case {
        std::string user, password, protocol, details;
    };
    const Case cases[] = {
        {"alice", "wrong", "udp", "Unauthorized"},
        {"mallory", "secret", "tcp", "Forbidden"},
        {"mallory", "secret", "tls", "Forbidden"},
        // Only a 200 registers.
        {"trent", "secret", "udp", "Accepted Later"},
    };
    for (const Case& c : cases) {
        const std::string account = service.account(phone, c.user, c.password, rig.domain(c.protocol), c.protocol);
        EXPECT_EQ("true", service.post(account, "register")) << c.user;
        EXPECT_TRUE(service.waitState(account, "registering")) << c.user;
        EXPECT_TRUE(service.waitState(account, "unregistered")) << c.user;
        EXPECT_EQ(registrationError(c.details), service.get(account, "error")) << c.user << " " << c.protocol;
        EXPECT_EQ(R"("unregistered")", service.get(account, "state"));
    }
    // The 202 made no registration the account keeps: its binding is taken
    // back.
    EXPECT_TRUE(rig.kamailio.waitRegisters(
        1, [](const Kamailio::Register& r) { return r.user == "trent" && r.expires == "0"; }));
    EXPECT_EQ(0, service.stop());
}

// A server certificate from a CA that is not in the session's bundle.
TEST(PJSIPEngineRegistration, UntrustedTlsServerFailsVerification) {
    Rig rig(Kamailio::Options(), false);
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    PJSIPService& service = rig.service;
    const std::string phone = service.phone();
    const std::string account = service.account(phone, "alice", "secret", rig.domain("tls"), "tls");
    EXPECT_EQ("true", service.post(account, "register"));
    EXPECT_TRUE(service.waitState(account, "unregistered"));
    EXPECT_EQ(registrationError("Certificate verification error"), service.get(account, "error"));
    // Nothing reached the registrar.
    EXPECT_TRUE(rig.kamailio.registers().empty());
    EXPECT_EQ(0, service.stop());
}

// A REGISTER nobody answers fails after SIP's transaction timeout; the
// service answers other requests meanwhile.
TEST(PJSIPEngineRegistration, SilentRegistrarTimesOut) {
    W4Test::TempDir dir;
    const int silent = W4Test::Detail::boundSocket(SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    const std::string domain = "127.0.0.1:" + std::to_string(W4Test::Detail::portOf(silent));
    PJSIPService service;
    const std::string phone = service.phone();
    const std::string account = service.account(phone, "alice", "secret", domain, "udp");
    EXPECT_EQ("true", service.post(account, "register"));
    EXPECT_TRUE(service.waitState(account, "registering"));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(R"("registering")", service.get(account, "state"));
        EXPECT_EQ("20", service.get(phone, "ptime"));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_TRUE(service.waitState(account, "unregistered", std::chrono::seconds(45)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    EXPECT_EQ(registrationError("Request Timeout"), service.get(account, "error"));
    EXPECT_EQ(0, service.stop());
    ::close(silent);
}

// The client's heartbeat stops: the account deregisters itself.
TEST(PJSIPEngineRegistration, MissingHeartbeatDeregisters) {
    W4Test::TempDir dir;
    Kamailio kamailio(dir / "kamailio", Kamailio::Options());
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    PJSIPService service(std::string(), {{"W4_TEST_HEARTBEAT_MS", "1000"}});
    const std::string phone = service.phone();
    const std::string account = service.account(phone, "alice", "secret", kamailio.address(), "udp");
    EXPECT_EQ("true", service.post(account, "register"));
    // Alive until registered (on a loaded machine the answer may come after
    // two checks), then silent.
    ASSERT_TRUE(W4Test::waitUntil(
        [&] {
            service.post(account, "heartbeat");
            return service.waitState(account, "registered", std::chrono::milliseconds(250));
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(service.waitState(account, "unregistered", std::chrono::seconds(10)));
    EXPECT_TRUE(kamailio.waitRegisters(1, [](const Kamailio::Register& r) { return r.expires == "0"; }));
    EXPECT_EQ(0, service.stop());
}

// Shut-down un-REGISTERs every registered account and exits 0.
TEST(PJSIPEngineRegistration, ShutDownDeregisters) {
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    PJSIPService& service = rig.service;
    const std::string phone = service.phone();
    const std::vector<std::pair<std::string, std::string>> accounts = {
        {"alice", "udp"}, {"bob", "tcp"}, {"carol", "tls"}};
    for (const auto& a : accounts) {
        const std::string account = service.account(phone, a.first, "secret", rig.domain(a.second), a.second);
        EXPECT_EQ("true", service.post(account, "register"));
        EXPECT_TRUE(service.waitState(account, "registered")) << a.first;
    }
    EXPECT_EQ(0, service.stop());
    for (const auto& a : accounts)
        EXPECT_TRUE(rig.kamailio.waitRegisters(
            1, [&](const Kamailio::Register& r) { return r.user == a.first && r.expires == "0"; }))
            << a.first << "\n"
            << rig.kamailio.log();
}

// A registrar that stops answering cannot hold a deregistration, nor the
// client's other requests, for long: "deregister" answers within a few
// seconds, a "get version" sent right after it within 2 s, and an INVITE
// that arrives meanwhile for the account gets its final answer at once
// instead of ringing.
TEST(PJSIPEngineRegistration, UnansweredDeregistrationEndsSoon) {
    W4Test::TempDir dir;
    Kamailio::Options options;
    options.requestRouteHead = R"(  if (is_method("REGISTER") && $hdr(Expires) == "0") { exit; })";
    Kamailio kamailio(dir / "kamailio", options);
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    PJSIPService service;
    const std::string phone = service.phone();
    const std::string account = service.account(phone, "alice", "secret", kamailio.address(), "udp");
    EXPECT_EQ("true", service.post(account, "register"));
    ASSERT_TRUE(service.waitState(account, "registered"));
    unsigned servicePort = 0;
    for (const Kamailio::Register& r : kamailio.registers()) {
        std::smatch port;
        if (std::regex_search(r.contact, port, std::regex(R"(@127\.0\.0\.1:(\d+))")))
            servicePort = std::stoul(port[1]);
    }
    ASSERT_NE(0u, servicePort);
    W4Test::RawSipPeer caller;
    ASSERT_TRUE(caller.bound());

    const auto start = std::chrono::steady_clock::now();
    service.client.send(W4Test::request("d", account, "deregister", "post"));
    // The un-REGISTER is on its way once kamailio has it.
    ASSERT_TRUE(kamailio.waitRegisters(1, [](const Kamailio::Register& r) { return r.expires == "0"; }));
    caller.send(servicePort, "INVITE sip:alice@127.0.0.1:" + std::to_string(servicePort) +
                                 " SIP/2.0\nVia: SIP/2.0/UDP " + caller.address() +
                                 ";branch=z9hG4bKdereg1;rport\nMax-Forwards: 70\nFrom: <sip:caller@" +
                                 caller.address() +
                                 ">;tag=c1\nTo: <sip:alice@127.0.0.1>\nCall-ID: dereg-call@127.0.0.1\n"
                                 "CSeq: 1 INVITE\nContact: <sip:caller@" +
                                 caller.address() + ">\nContent-Length: 0\n\n");
    const auto versionSent = std::chrono::steady_clock::now();
    service.client.send(W4Test::request("v", "softphone", "version", "get"));
    std::string deregistered, version;
    while (deregistered.empty() || version.empty()) {
        auto frame = service.client.receive(std::chrono::seconds(40));
        if (!frame)
            break;
        if (frame->find(R"("id":"d")") != std::string::npos)
            deregistered = *frame;
        else if (frame->find(R"("id":"v")") != std::string::npos) {
            version = *frame;
            EXPECT_LE(std::chrono::steady_clock::now() - versionSent, std::chrono::seconds(2));
        }
    }
    EXPECT_EQ(R"({"hostId":"h","id":"d","response":true})", deregistered);
    EXPECT_EQ(R"({"hostId":"h","id":"v","response":"1.4090.0"})", version);
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The INVITE has its final answer by now, not 32 s later.
    const int answer = caller.finalAnswer("1 INVITE", std::chrono::seconds(1));
    EXPECT_GE(answer, 300);
    EXPECT_EQ(R"("unregistered")", service.get(account, "state"));
    EXPECT_EQ(0, service.stop());
}

// A registrar that grants only 4 s: the binding is refreshed before it
// lapses, again and again, and the account stays registered.
TEST(PJSIPEngineRegistration, ShortGrantIsRefreshedInTime) {
    W4Test::RawSipPeer registrar;
    ASSERT_TRUE(registrar.bound());
    std::atomic<bool> stop(false);
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> registers;
    std::thread answering([&] {
        while (!stop) {
            W4Test::SipMessage request;
            if (!registrar.receive(request, std::chrono::milliseconds(100)) || request.method() != "REGISTER")
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex);
                registers.push_back(std::chrono::steady_clock::now());
            }
            std::string answer = "SIP/2.0 200 OK\n";
            for (const char* name : {"Via", "From", "Call-ID", "CSeq"})
                answer += std::string(name) + ": " + request.header(name) + "\n";
            answer += "To: " + request.header("To") + ";tag=reg-1\nContact: " + request.header("Contact") +
                      ";expires=4\nExpires: 4\nContent-Length: 0\n\n";
            registrar.send(request.fromPort, answer);
        }
    });
    PJSIPService service;
    const std::string phone = service.phone();
    const std::string account = service.account(phone, "alice", "secret", registrar.address(), "udp");
    EXPECT_EQ("true", service.post(account, "register"));
    EXPECT_TRUE(service.waitState(account, "registered"));
    std::this_thread::sleep_for(std::chrono::seconds(9));
    EXPECT_EQ(R"("registered")", service.get(account, "state"));
    stop = true;
    answering.join();
    std::lock_guard<std::mutex> lock(mutex);
    // Over 9 s, a REGISTER at least every 4 s.
    ASSERT_GE(registers.size(), 3u);
    for (size_t i = 1; i < registers.size(); ++i)
        EXPECT_LT(registers[i] - registers[i - 1], std::chrono::milliseconds(3900)) << i;
    EXPECT_EQ(0, service.stop());
}

// A registrar reached through the account's outbound proxy.
TEST(PJSIPEngineRegistration, RegistersThroughTheProxy) {
    W4Test::TempDir dir;
    Kamailio kamailio(dir / "kamailio", Kamailio::Options());
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    PJSIPService service;
    const std::string phone = service.phone();
    const std::string account = service.account(phone, "alice", "secret", "127.0.0.1", "tcp",
                                                R"(,"proxy":")" + kamailio.address() + "\"");
    EXPECT_EQ("true", service.post(account, "register"));
    EXPECT_TRUE(service.waitState(account, "registered")) << kamailio.log();
    EXPECT_EQ("tcp", kamailio.registers().back().protocol);
    EXPECT_EQ(0, service.stop());
}

// The client's heartbeat stops while the account's REGISTER is still on its
// way, and the client quits while that deregistration waits: the service
// shuts down cleanly instead of going on with an account of a pjsua that is
// gone.
TEST(PJSIPEngineRegistration, QuittingWhileAHeartbeatDeregistrationWaits) {
    W4Test::TempDir dir;
    const int silent = W4Test::Detail::boundSocket(SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    const std::string domain = "127.0.0.1:" + std::to_string(W4Test::Detail::portOf(silent));
    PJSIPService service(std::string(), {{"W4_TEST_HEARTBEAT_MS", "500"}});
    const std::string phone = service.phone();
    const std::string account = service.account(phone, "alice", "secret", domain, "udp");
    EXPECT_EQ("true", service.post(account, "register"));
    EXPECT_TRUE(service.waitState(account, "registering"));
    EXPECT_TRUE(W4Test::waitUntil(
        [&] { return service.logText().find("is not used anymore and will be deregistered") != std::string::npos; },
        std::chrono::seconds(10)));
    EXPECT_EQ(0, service.stop());
    ::close(silent);
    // Going on, it would call into the ended pjsua (and let go of a pool
    // that went with it), which refuses the deletion.
    const std::string log = service.logText();
    EXPECT_EQ(std::string::npos, log.find("failed: Deregistration is failed")) << log.substr(log.size() - 4000);
}
