// Resolution of registrars and the TLS server identity check of the engine
// "pjsip", driven over the service's pipes, with kamailio as registrar and
// certificates from the test's own CA.

#include "W4CallServiceFixture.h"
#include "W4PJSIPServiceFixture.h"
#include "W4LoopbackSocket.h"
#include "W4SilentNameserver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

using W4Test::Kamailio;
using W4Test::PJSIPService;

namespace {

const std::string ResolveSender = "sip_resolve.c";
const std::string TlsSender = "sip_transport_tls.c";
const std::string WildcardWarning =
    "RFC 5922 (section 7.2) does not allow TLS wildcard certificates. Advise your SIP provider, please!";

std::map<std::string, std::string> allowingNames()
{
    return {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1,localhost,nonexistent.invalid"}};
}

std::string registrationError(const std::string& details)
{
    return R"({"details":")" + details + R"(","what":"Registration is failed"})";
}

struct LogLine {
    std::string text;
    long long ms = -1; // time of day the service wrote it, in ms
};

// The session's log lines that pjsip wrote with this sender and message.
std::vector<LogLine> pjLines(PJSIPService& service, const std::string& sender, const std::string& message)
{
    std::vector<LogLine> found;
    std::istringstream text(service.logText());
    const std::regex time(R"((\d\d):(\d\d):(\d\d),(\d{3}))");
    for (std::string line; std::getline(text, line);) {
        if (line.find(" " + sender + " ") == std::string::npos || line.size() < message.size() ||
            line.compare(line.size() - message.size(), message.size(), message) != 0)
            continue;
        LogLine entry{line};
        std::smatch at;
        if (std::regex_search(line, at, time))
            entry.ms = ((std::stoll(at[1]) * 60 + std::stoll(at[2])) * 60 + std::stoll(at[3])) * 1000 +
                       std::stoll(at[4]);
        found.push_back(entry);
    }
    return found;
}

// The session's log lines that pjsip wrote with this sender and that hold fragment.
std::vector<std::string> linesWith(PJSIPService& service, const std::string& sender, const std::string& fragment)
{
    std::vector<std::string> found;
    std::istringstream text(service.logText());
    for (std::string line; std::getline(text, line);)
        if (line.find(" " + sender + " ") != std::string::npos && line.find(fragment) != std::string::npos)
            found.push_back(line);
    return found;
}

bool logHas(PJSIPService& service, const std::string& text)
{
    return service.logText().find(text) != std::string::npos;
}

struct IdentityCase {
    const char* name;
    const char* commonName;
    const char* altNames;
    const char* host; // the account's domain, without the port
    bool trustedCa;
    bool registers;
    const char* comparison; // null: no name of the server's kind to compare
    bool wildcardWarning;
};

void PrintTo(const IdentityCase& c, std::ostream* out) { *out << c.name; }

class ServerIdentity : public ::testing::TestWithParam<IdentityCase> {};

} // namespace

// The account's domain is the reference identity, matched only with
// certificate names of its kind (the common name only without alternative
// names); certificate names are never looked up, so a name in the
// certificate does not stand for the address the account names. A refused
// server gets nothing.
TEST_P(ServerIdentity, RegistersOnlyWithTheNameTheAccountGives)
{
    const IdentityCase& c = GetParam();
    W4Test::TempDir dir;
    W4Test::CertificateAuthority ca(dir / "ca");
    W4Test::CertificateAuthority other(dir / "other-ca", "Other CA");
    const auto server = (c.trustedCa ? ca : other).issue("server", c.commonName, c.altNames);
    ASSERT_TRUE(ca.ok() && other.ok() && server.ok);
    Kamailio::Options options;
    options.tlsCertificate = server.certificate;
    options.tlsKey = server.key;
    Kamailio kamailio(dir / "kamailio", options);
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    PJSIPService service(ca.certificate(), allowingNames());
    ASSERT_EQ(W4Test::Ready, service.ready);

    const std::string phone = service.phone();
    const std::string domain = std::string(c.host) + ":" + std::to_string(kamailio.tlsPort);
    const std::string account = service.account(phone, "alice", "secret", domain, "tls");
    EXPECT_EQ("true", service.post(account, "register"));
    if (c.registers) {
        ASSERT_TRUE(service.waitState(account, "registered")) << kamailio.log();
        EXPECT_EQ("null", service.get(account, "error"));
    } else {
        ASSERT_TRUE(service.waitState(account, "unregistered"));
        EXPECT_EQ(registrationError("Certificate verification error"), service.get(account, "error"));
        EXPECT_TRUE(kamailio.registers().empty());
    }
    if (c.comparison)
        EXPECT_TRUE(W4Test::waitUntil([&] { return !pjLines(service, TlsSender, c.comparison).empty(); }))
            << c.comparison;
    else
        EXPECT_TRUE(linesWith(service, TlsSender, " comparing ").empty()) << service.logText();
    EXPECT_EQ(c.wildcardWarning, logHas(service, WildcardWarning));
    // No name is looked up but the account's own, when it is one.
    const bool byName = std::string(c.host) != "127.0.0.1";
    EXPECT_EQ(byName, logHas(service, "will be resolved with getaddrinfo()"));
    EXPECT_FALSE(logHas(service, "extended comparing"));
    EXPECT_EQ(0, service.stop());
}

INSTANTIATE_TEST_SUITE_P(
    PJSIPEngine, ServerIdentity,
    ::testing::Values(
        IdentityCase{"dnsNameForName", "server", "DNS:localhost", "localhost", true, true,
                     "comparing localhost and localhost", false},
        IdentityCase{"ipAddressForAddress", "server", "IP:127.0.0.1", "127.0.0.1", true, true,
                     "comparing 127.0.0.1 and 127.0.0.1", false},
        IdentityCase{"dnsNameOnlyForAddress", "server", "DNS:localhost", "127.0.0.1", true, false, nullptr, false},
        IdentityCase{"addressAsDnsName", "server", "DNS:127.0.0.1", "127.0.0.1", true, false, nullptr, false},
        IdentityCase{"commonNameBesideOtherAltNames", "127.0.0.1", "DNS:other.example", "127.0.0.1", true, false,
                     nullptr, false},
        IdentityCase{"addressForName", "localhost", "IP:127.0.0.1", "localhost", true, false, nullptr, false},
        IdentityCase{"commonNameWithoutAltNames", "127.0.0.1", "", "127.0.0.1", true, true,
                     "comparing 127.0.0.1 and 127.0.0.1", false},
        IdentityCase{"caNotInTheBundle", "server", "IP:127.0.0.1,DNS:localhost", "127.0.0.1", false, false,
                     "comparing 127.0.0.1 and 127.0.0.1", false},
        IdentityCase{"wildcard", "*.localhost", "DNS:*.localhost", "localhost", true, false,
                     "comparing localhost and *.localhost", true}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

// A registrar whose name never resolves: ten attempts half a second apart,
// then the failure; meanwhile another account's requests go on.
TEST(PJSIPEngineResolution, UnresolvableRegistrarFailsWithoutHoldingUpOtherAccounts)
{
    W4Test::TempDir dir;
    Kamailio kamailio(dir / "kamailio", Kamailio::Options());
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    PJSIPService service(std::string(), allowingNames());
    const std::string phone = service.phone();
    const std::string bob = service.account(phone, "bob", "secret", kamailio.address(), "udp");
    EXPECT_EQ("true", service.post(bob, "register"));
    ASSERT_TRUE(service.waitState(bob, "registered"));

    const std::string alice = service.account(phone, "alice", "secret", "nonexistent.invalid", "udp");
    EXPECT_EQ("true", service.post(alice, "register"));
    ASSERT_TRUE(service.waitState(alice, "registering"));

    // Bob un-REGISTERs at once, while alice's registrar is retried (its
    // first lookup has failed already): done while alice still registers
    // (an engine held up by the retries would answer bob only after alice's
    // failure). Then he REGISTERs again.
    const size_t before = kamailio.registers().size();
    EXPECT_EQ("true", service.post(bob, "deregister"));
    EXPECT_TRUE(service.waitState(bob, "unregistered"));
    EXPECT_EQ(R"("registering")", service.get(alice, "state"));
    const std::string retry =
        "resolving target 'nonexistent.invalid:0' type=UDP with getaddrinfo() failed, wait before next attempt";
    EXPECT_TRUE(W4Test::waitUntil([&] { return !pjLines(service, ResolveSender, retry).empty(); }));
    EXPECT_EQ("true", service.post(bob, "register"));
    EXPECT_TRUE(service.waitState(bob, "registered"));
    EXPECT_GE(kamailio.registers().size(), before + 2);

    ASSERT_TRUE(service.waitState(alice, "unregistered"));
    const std::string error = service.get(alice, "error");
    EXPECT_NE(std::string::npos, error.find(R"("what":"Registration is failed")")) << error;
    EXPECT_EQ(R"("registered")", service.get(bob, "state"));

    const auto retries = pjLines(service, ResolveSender, retry);
    ASSERT_EQ(10u, retries.size());
    for (size_t i = 1; i < retries.size(); ++i) {
        EXPECT_GE(retries[i].ms - retries[i - 1].ms, 450) << retries[i].text;
        EXPECT_LT(retries[i].ms - retries[i - 1].ms, 4000) << retries[i].text;
    }
    // The failure line ends with pjproject's text for the status.
    const auto failures = linesWith(service, ResolveSender, "Failed to resolve 'nonexistent.invalid'. Err=70018 (");
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(')', failures[0].back());
    EXPECT_EQ(0, service.stop());
}

// "localhost" without a port, over TLS: 127.0.0.1 on port 5061, no IPv6.
TEST(PJSIPEngineResolution, LocalhostOverTlsWithoutPortIsTheIpv4LoopbackOn5061)
{
    PJSIPService service(std::string(), allowingNames());
    const std::string phone = service.phone();
    const std::string account = service.account(phone, "alice", "secret", "localhost", "tls");
    EXPECT_EQ("true", service.post(account, "register"));
    const std::string resolved =
        "Target 'localhost:0' type=TLS resolved to '127.0.0.1:5061' type=TLS (TLS transport)";
    EXPECT_TRUE(W4Test::waitUntil([&] { return !pjLines(service, ResolveSender, resolved).empty(); }));
    EXPECT_EQ(1u, pjLines(service, ResolveSender, resolved).size());
    EXPECT_FALSE(logHas(service, "type=TLS6"));
    EXPECT_FALSE(logHas(service, "resolved to '[::1]"));
    EXPECT_EQ(0, service.stop());
}

class PJSIPEngineResolutionOver : public ::testing::TestWithParam<std::string> {};

// With alice registered, an account whose registrar's name a silent
// nameserver never resolves is registered, over each transport (over TCP and
// TLS pjsua also builds the account's Contact from its connection): for 15 s
// the service answers within 2 s, the request included, and alice registers
// again meanwhile.
TEST_P(PJSIPEngineResolutionOver, ASilentNameserverHoldsUpNoOtherAccount)
{
    using Clock = std::chrono::steady_clock;
    if (!std::getenv(W4Test::SilentWorldVariable)) {
        W4Test::TempDir dir;
        EXPECT_TRUE(W4Test::passesInSilentWorld(dir));
        return;
    }
    W4Test::SilentNameserver nameserver;
    ASSERT_TRUE(nameserver.bound);
    W4Test::TempDir dir;
    Kamailio kamailio(dir / "kamailio", Kamailio::Options());
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    PJSIPService service(std::string(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1,registrar.test"}});
    ASSERT_EQ(W4Test::Ready, service.ready);
    const std::string phone = service.phone();
    const std::string alice = service.account(phone, "alice", "secret", kamailio.address(), "udp");
    EXPECT_EQ("true", service.post(alice, "register"));
    ASSERT_TRUE(service.waitState(alice, "registered"));
    nameserver.queries();
    const size_t before = kamailio.registers().size();

    const std::string bob = service.account(phone, "bob", "secret", "registrar.test", GetParam());
    ASSERT_NE("null", bob);
    std::chrono::milliseconds slowest{0};
    const auto timed = [&](const std::function<std::string()>& ask) {
        const auto asked = Clock::now();
        const std::string answer = ask();
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked));
        return answer;
    };
    EXPECT_EQ("true", timed([&] { return service.post(bob, "register"); }));
    const auto end = Clock::now() + std::chrono::seconds(15);
    bool again = false;
    while (Clock::now() < end) {
        ASSERT_EQ(R"("1.4090.0")", timed([&] { return service.get("softphone", "version"); }));
        ASSERT_LT(slowest.count(), 2000) << "the service stopped answering";
        ASSERT_EQ(R"("registering")", service.get(bob, "state"));
        if (!again) {
            // alice's un-REGISTER and REGISTER go on while bob's name is looked up.
            EXPECT_EQ("true", timed([&] { return service.post(alice, "deregister"); }));
            EXPECT_EQ("true", timed([&] { return service.post(alice, "register"); }));
            again = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(R"("registered")", service.get(alice, "state"));
    EXPECT_GE(kamailio.registers().size(), before + 2);
    EXPECT_GT(nameserver.queries(), 0) << "the registrar's name was never looked up";
    EXPECT_EQ(0, service.stop());
}

INSTANTIATE_TEST_SUITE_P(PJSIPEngine, PJSIPEngineResolutionOver, ::testing::Values("udp", "tcp", "tls"));

struct HostNameCase {
    const char* engine;
    const char* protocol;
    bool srtpOnly; // the account takes SRTP calls only, which sipp cannot offer
};

void PrintTo(const HostNameCase& c, std::ostream* out) { *out << c.engine << "_" << c.protocol; }

class RegistrarByHostName : public ::testing::TestWithParam<HostNameCase> {};

// An account whose registrar is a host name, over TCP and TLS, with either
// engine: it registers, its Contact comes to name the address its connection
// comes from (TLS transports have no listener), and a call through the
// registrar reaches it (a plain RTP offer to an account that takes only SRTP
// reaches it to be refused there).
TEST_P(RegistrarByHostName, RegistersItsConnectionAndReceivesACall)
{
    const std::string engine = GetParam().engine;
    const std::string protocol = GetParam().protocol;
    W4Test::TempDir dir;
    W4Test::CertificateAuthority ca(dir / "ca");
    const auto server = ca.issue("server");
    ASSERT_TRUE(ca.ok() && server.ok);
    Kamailio::Options options;
    options.auth = false;
    options.tlsCertificate = server.certificate;
    options.tlsKey = server.key;
    Kamailio kamailio(dir / "kamailio", options);
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    W4Test::CallService service(ca.certificate(), allowingNames());
    ASSERT_EQ(W4Test::Ready, service.ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + engine + R"(","version":"1.4090.0"})"));
    const unsigned port = protocol == "tls" ? kamailio.tlsPort : kamailio.sipPort;
    const std::string account =
        service.registeredAccount(phone, "alice", "localhost:" + std::to_string(port), protocol);
    ASSERT_FALSE(account.empty()) << kamailio.log();
    const auto fromItsConnection = [&](const Kamailio::Register& r) {
        return r.protocol == protocol && r.expires != "0" &&
               (r.contact.find("@" + r.source + ";") != std::string::npos ||
                r.contact.find("@" + r.source + ">") != std::string::npos);
    };
    EXPECT_TRUE(kamailio.waitRegisters(1, fromItsConnection)) << kamailio.log();

    W4Test::SippPeer caller(dir.str(), "uac");
    W4Test::SippRun run;
    run.scenario = "uac-call.xml";
    run.remote = kamailio.address();
    run.values["REQUEST_URI"] = "sip:alice@" + kamailio.address();
    run.values["TO_URI"] = "sip:alice@" + kamailio.address();
    run.pauseMs = 500;
    ASSERT_TRUE(caller.start(run));
    if (GetParam().srtpOnly) {
        EXPECT_TRUE(W4Test::waitFor([&] { return caller.receivedCount("SIP/2.0 488 Not Acceptable Here") == 1; },
                                    std::chrono::seconds(10)))
            << caller.log();
        caller.stop();
        EXPECT_EQ(0, service.stop());
        return;
    }
    const std::string call = service.incomingCall(account);
    ASSERT_FALSE(call.empty()) << kamailio.log();
    EXPECT_EQ("true", service.post(call, "accept"));
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_TRUE(service.inState(call, "finished"));
    EXPECT_EQ(0, service.stop());
}

INSTANTIATE_TEST_SUITE_P(Engines, RegistrarByHostName,
                         ::testing::Values(HostNameCase{"pjsip", "tcp", false}, HostNameCase{"pjsip", "tls", true},
                                           HostNameCase{"counterpath", "tcp", false},
                                           HostNameCase{"counterpath", "tls", false}),
                         [](const ::testing::TestParamInfo<HostNameCase>& info) {
                             return std::string(info.param.engine) + "_" + info.param.protocol;
                         });

namespace {

// A TCP port on loopback that refuses every connection: bound, never listening.
class RefusingPort {
public:
    RefusingPort()
    {
        m_fd = W4Test::boundLoopbackTcp(m_port);
    }
    ~RefusingPort() { ::close(m_fd); }
    unsigned port() const { return m_port; }

private:
    int m_fd = -1;
    unsigned m_port = 0;
};

struct RefusedCase {
    const char* engine;
    const char* protocol;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.engine << "_" << c.protocol; }

class RegistrarByNameRefuses : public ::testing::TestWithParam<RefusedCase> {};

} // namespace

// An account whose registrar is a host name that refuses the connection, with
// either engine over TCP and TLS: every "register" ends "unregistered" within
// 10 s, not by a timeout, the service goes on answering and exits cleanly.
TEST_P(RegistrarByNameRefuses, EveryRegistrationEndsUnregisteredWithinTenSeconds)
{
    RefusingPort registrar;
    W4Test::CallService service(std::string(), allowingNames());
    ASSERT_EQ(W4Test::Ready, service.ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(
        service.post("softphone", "createPhone",
                     R"({"contextId":"c1","engine":")" + std::string(GetParam().engine) + R"(","version":"1.4090.0"})"));
    const std::string account = service.account(phone, "alice", "secret",
                                                 "localhost:" + std::to_string(registrar.port()), GetParam().protocol);
    ASSERT_FALSE(account.empty());
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        // A refusal seen before the request returns fails it at once
        // ("false"), as for a registrar given by address.
        const std::string answer = service.post(account, "register");
        EXPECT_TRUE(answer == "true" || answer == "false") << "round " << round << ": " << answer;
        ASSERT_TRUE(service.waitState(account, "unregistered", std::chrono::seconds(10))) << "round " << round;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "round " << round;
        const std::string error = service.get(account, "error");
        EXPECT_EQ(std::string::npos, error.find("Timeout")) << "round " << round << ": " << error;
    }
    EXPECT_EQ(0, service.stop());
}

INSTANTIATE_TEST_SUITE_P(Engines, RegistrarByNameRefuses,
                         ::testing::Values(RefusedCase{"pjsip", "tcp"}, RefusedCase{"pjsip", "tls"},
                                           RefusedCase{"counterpath", "tcp"}, RefusedCase{"counterpath", "tls"}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                             return std::string(info.param.engine) + "_" + info.param.protocol;
                         });

namespace {

class RegisterTimedOutWhileLookedUp : public ::testing::TestWithParam<std::string> {};

} // namespace

// With either engine, an account whose registrar's name the nameserver does
// not answer: its REGISTER times out, the client reads "unregistered" and
// ends the account. Once the nameserver answers, the REGISTER of an account
// made then reaches the registrar, and the timed-out one, which would have
// left before it, never does.
TEST_P(RegisterTimedOutWhileLookedUp, NeverReachesTheRegistrarOnceTheNameResolves)
{
    if (!std::getenv(W4Test::SilentWorldVariable)) {
        W4Test::TempDir dir;
        EXPECT_TRUE(W4Test::passesInSilentWorld(dir));
        return;
    }
    W4Test::SilentNameserver nameserver;
    ASSERT_TRUE(nameserver.bound);
    W4Test::TempDir dir;
    Kamailio kamailio(dir / "kamailio", Kamailio::Options());
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    W4Test::CallService service(std::string(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1,registrar.test"}});
    ASSERT_EQ(W4Test::Ready, service.ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + GetParam() + R"(","version":"1.4090.0"})"));
    const std::string domain = "registrar.test:" + std::to_string(kamailio.sipPort);

    const std::string bob = service.account(phone, "bob", "secret", domain, "udp");
    ASSERT_NE("null", bob);
    ASSERT_EQ("true", service.post(bob, "register"));
    // The transaction's 32 s, and then some.
    ASSERT_TRUE(service.waitState(bob, "unregistered", std::chrono::seconds(60)));
    EXPECT_EQ("true", service.post(bob, "deregister"));
    EXPECT_TRUE(kamailio.registers().empty());

    nameserver.answer("127.0.0.1");
    const std::string carol = service.account(phone, "carol", "secret", domain, "udp");
    ASSERT_NE("null", carol);
    ASSERT_EQ("true", service.post(carol, "register"));
    // A lookup started before the nameserver answered ends within its 10 s.
    ASSERT_TRUE(service.waitState(carol, "registered", std::chrono::seconds(40))) << kamailio.log();
    EXPECT_GT(nameserver.answered.load(), 0);
    for (const auto& r : kamailio.registers())
        EXPECT_NE("bob", r.user) << "bob's timed-out REGISTER reached the registrar, contact " << r.contact;
    EXPECT_EQ(0, service.stop());
}

INSTANTIATE_TEST_SUITE_P(Engines, RegisterTimedOutWhileLookedUp, ::testing::Values("pjsip", "counterpath"));
