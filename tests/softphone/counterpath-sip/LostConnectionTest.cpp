// A TCP or TLS account of the "counterpath" engine whose registrar closes
// the connection its registration rides on: the SIP helper registers again
// over a new connection within seconds, and calls reach the account again.
// An account lost so during a call, on both engines: the call still ends,
// and the next one reaches the client.

#include "W4CallServiceFixture.h"
#include "W4CpRawCaller.h"
#include "W4Kamailio.h"
#include "W4RawSipPeer.h"
#include "W4TestCertificates.h"

#include <unistd.h>

#include <gtest/gtest.h>

using W4Test::CallService;
using W4Test::Kamailio;

namespace {

// REGISTERs (that make a binding) the registrar answers late, as a
// condition of its script: the renewal after a lost connection, or alice's
// first registration.
const char* const RenewingRegisters = "$sht(conn=>alice) != $null && $sht(conn=>alice) != $conid";
const char* const FirstRegisters = "$sht(conn=>alice) == $null";

// kamailio keeps the connection of alice's last REGISTER and closes it when
// an OPTIONS for "w4close" comes.
Kamailio::Options closingRegistrar(const W4Test::CertificateAuthority::Issued& server, const std::string& late,
                                   int lateSeconds) {
    Kamailio::Options options;
    options.auth = false;
    options.tlsCertificate = server.certificate;
    options.tlsKey = server.key;
    options.globals = "loadmodule \"tcpops.so\"\nloadmodule \"cfgutils.so\"\n"
                      "modparam(\"htable\", \"htable\", \"conn=>size=4;\")";
    if (!late.empty())
        options.requestRouteHead =
            "  if (is_method(\"REGISTER\") && $hdr(Expires) != \"0\" && " + late + ") { usleep(\"" +
            std::to_string(lateSeconds * 1000000) + "\"); }\n";
    options.requestRouteHead +=
        "  if (is_method(\"REGISTER\") && proto != UDP) { $sht(conn=>$tU) = $conid; }\n"
        "  if (is_method(\"OPTIONS\") && $rU == \"w4close\") {\n"
        "    if ($sht(conn=>alice) == $null) { sl_send_reply(\"404\", \"No connection\"); exit; }\n"
        "    $var(conid) = $sht(conn=>alice);\n"
        "    if (tcp_close_connection(\"$var(conid)\")) { sl_send_reply(\"200\", \"Closed\"); }\n"
        "    else { sl_send_reply(\"500\", \"Not closed\"); }\n"
        "    exit;\n"
        "  }";
    return options;
}

// A TCP or TLS account at such a registrar, registered unless its first
// registration is answered late.
struct Rig {
    explicit Rig(const std::string& protocol, const std::string& late = std::string(), int lateSeconds = 0)
        : ca(dir / "ca"), server(ca.issue("server")),
          kamailio(dir / "kamailio", closingRegistrar(server, late, lateSeconds)),
          service(ca.certificate()) {
        if (!kamailio.started)
            return;
        const std::string phone = W4Test::FakeEngineService::unquoted(service.post(
            "softphone", "createPhone", R"({"contextId":"c1","engine":"counterpath","version":"1.4090.0"})"));
        const std::string registrar = protocol == "tls" ? kamailio.tlsAddress() : kamailio.address();
        if (late != FirstRegisters) {
            account = service.registeredAccount(phone, "alice", registrar, protocol);
            return;
        }
        account = W4Test::FakeEngineService::unquoted(service.post(
            phone, "account",
            R"({"username":"alice","password":"secret","domain":")" + registrar + R"(","protocol":")" + protocol +
                "\"}"));
        if (service.post(account, "register") != "true")
            account.clear();
    }

    W4Test::TempDir dir;
    W4Test::CertificateAuthority ca;
    W4Test::CertificateAuthority::Issued server;
    Kamailio kamailio;
    CallService service;
    std::string account;

    bool ok() const { return ca.ok() && server.ok && kamailio.started && !account.empty(); }
};

unsigned portOf(const std::string& address) {
    return static_cast<unsigned>(std::stoul(address.substr(address.find(':') + 1)));
}

// The final answer of the registrar to an OPTIONS for the user from the peer.
int optionsAnswer(Kamailio& kamailio, W4Test::RawSipPeer& peer, const std::string& user, unsigned cseq,
                  std::chrono::milliseconds timeout) {
    const std::string target = "sip:" + user + "@" + kamailio.address();
    const std::string number = std::to_string(cseq);
    if (!peer.send(portOf(kamailio.address()),
                   "OPTIONS " + target + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) +
                       ";branch=z9hG4bK-w4" + user + number + ";rport\nMax-Forwards: 70\n"
                       "From: <sip:test@127.0.0.1>;tag=w4" + user + "\nTo: <" + target + ">\nCall-ID: w4" + user +
                       "-" + std::to_string(::getpid()) + "\nCSeq: " + number + " OPTIONS\nContent-Length: 0\n\n"))
        return 0;
    return peer.finalAnswer(number + " OPTIONS", timeout);
}

// Has the registrar close the connection of alice's registration.
bool closeConnection(Kamailio& kamailio) {
    W4Test::RawSipPeer closer;
    return optionsAnswer(kamailio, closer, "w4close", 1, std::chrono::seconds(5)) == 200;
}

// Whether the registrar answers a request for alice 404 (it has no binding)
// within 5 s.
bool unbound(Kamailio& kamailio) {
    W4Test::RawSipPeer asker;
    for (unsigned cseq = 1; cseq <= 10; ++cseq)
        if (optionsAnswer(kamailio, asker, "alice", cseq, std::chrono::milliseconds(500)) == 404)
            return true;
    return false;
}

} // namespace

class CounterPathLostConnection : public ::testing::TestWithParam<std::string> {};

TEST_P(CounterPathLostConnection, RegistersAgainOnANewConnectionAndTakesACall) {
    const std::string protocol = GetParam();
    Rig rig(protocol);
    ASSERT_TRUE(rig.ok()) << rig.kamailio.log();
    Kamailio& kamailio = rig.kamailio;
    CallService& service = rig.service;
    const std::string& account = rig.account;
    const auto registers = kamailio.registers();
    ASSERT_FALSE(registers.empty());
    const std::string first = registers.back().source;

    // The registrar closes the connection.
    ASSERT_TRUE(closeConnection(kamailio)) << kamailio.log();

    // A new REGISTER from a new connection within 15 s.
    EXPECT_TRUE(kamailio.waitRegisters(
        1,
        [&](const Kamailio::Register& r) { return r.source != first && r.protocol == protocol && r.expires == "3600"; },
        std::chrono::seconds(15)))
        << kamailio.log();
    EXPECT_EQ("null", service.get(account, "error"));

    // A call reaches the account over it.
    W4Test::SippPeer caller(rig.dir.str(), "uac");
    W4Test::SippRun run;
    run.scenario = "uac-call.xml";
    run.remote = kamailio.address();
    run.values["REQUEST_URI"] = "sip:alice@" + kamailio.address();
    run.values["TO_URI"] = "sip:alice@" + kamailio.address();
    run.pauseMs = 500;
    ASSERT_TRUE(caller.start(run));
    const std::string call = service.incomingCall(account);
    ASSERT_FALSE(call.empty()) << kamailio.log();
    EXPECT_EQ("true", service.post(call, "accept"));
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_EQ(R"("registered")", service.get(account, "state"));
    EXPECT_EQ(0, service.stop());
}

// The registrar goes away with the connection: the new registration finds
// nobody, and the account is reported unregistered with the failure.
TEST_P(CounterPathLostConnection, ARegistrationThatCannotBeRenewedIsReported) {
    Rig rig(GetParam());
    ASSERT_TRUE(rig.ok()) << rig.kamailio.log();
    rig.kamailio.stop();
    EXPECT_TRUE(rig.service.waitState(rig.account, "unregistered", std::chrono::seconds(20)));
    EXPECT_NE(std::string::npos, rig.service.get(rig.account, "error").find("Registration is failed"))
        << rig.service.get(rig.account, "error");
    EXPECT_EQ(0, rig.service.stop());
}

// The client deregisters while a REGISTER is unanswered: the binding that
// its late answer makes is taken back, and the registrar has none left; an
// answer later than the client waits for is reported, and still taken back.
TEST_P(CounterPathLostConnection, ADeregistrationWhileARegisterIsUnansweredLeavesNoBinding) {
    struct Case {
        const char* name;
        const char* late;
        int lateSeconds;
        bool reported; // the account's error tells of the wait
    };
    const Case cases[] = {{"the renewal", RenewingRegisters, 2, false},
                          {"the first registration", FirstRegisters, 2, false},
                          {"the renewal, answered late", RenewingRegisters, 7, true}};
    for (const Case& c : cases) {
        Rig rig(GetParam(), c.late, c.lateSeconds);
        ASSERT_TRUE(rig.ok()) << c.name << "\n" << rig.kamailio.log();
        Kamailio& kamailio = rig.kamailio;
        if (c.late == RenewingRegisters) {
            const std::string first = kamailio.registers().back().source;
            ASSERT_TRUE(closeConnection(kamailio)) << kamailio.log();
            ASSERT_TRUE(kamailio.waitRegisters(
                1, [&](const Kamailio::Register& r) { return r.source != first && r.expires == "3600"; },
                std::chrono::seconds(15)))
                << kamailio.log();
        } else {
            ASSERT_TRUE(kamailio.waitRegisters(
                1, [](const Kamailio::Register& r) { return r.expires == "3600"; }, std::chrono::seconds(5)))
                << kamailio.log();
        }
        EXPECT_EQ("true", rig.service.post(rig.account, "deregister")) << c.name;
        EXPECT_EQ(R"("unregistered")", rig.service.get(rig.account, "state")) << c.name;
        EXPECT_EQ(c.reported, rig.service.get(rig.account, "error").find("in time") != std::string::npos)
            << c.name << ": " << rig.service.get(rig.account, "error");
        EXPECT_TRUE(kamailio.waitRegisters(
            1, [](const Kamailio::Register& r) { return r.expires == "0"; }, std::chrono::seconds(10)))
            << c.name << "\n" << kamailio.log();
        EXPECT_TRUE(unbound(kamailio)) << c.name << "\n" << kamailio.log();
        EXPECT_EQ(std::string::npos, rig.service.logText().find("PJSIP_EBUSY")) << c.name;
        EXPECT_EQ(0, rig.service.stop());
    }
}

INSTANTIATE_TEST_SUITE_P(CounterPathSip, CounterPathLostConnection, ::testing::Values("tcp", "tls"));

// The registrar closes the connection of a TCP account during its call; the
// account registers again over a new connection. The client's hang-up of
// that call sends its BYE (answered 200) and ends the call "finished", and
// the next call reaches the client, whose decline refuses it.
class LostDuringACall : public ::testing::TestWithParam<std::string> {};

TEST_P(LostDuringACall, TheHangUpEndsTheCallAndTheNextCallReachesTheClient) {
    CounterPathSip::Rig rig({}, GetParam(), closingRegistrar(W4Test::CertificateAuthority::Issued(), "", 0), "tcp");
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty()) << rig.kamailio.log();
    Kamailio& kamailio = rig.kamailio;
    const std::string first = kamailio.registers().back().source;
    CounterPathSip::Dialog dialog;
    ASSERT_TRUE(rig.call(dialog)) << kamailio.log();

    ASSERT_TRUE(closeConnection(kamailio)) << kamailio.log();
    ASSERT_TRUE(kamailio.waitRegisters(
        1, [&](const Kamailio::Register& r) { return r.source != first && r.expires == "3600"; },
        std::chrono::seconds(15)))
        << kamailio.log();
    EXPECT_TRUE(W4Test::waitFor([&] { return rig.service.get(rig.account, "state") == R"("registered")"; },
                                std::chrono::seconds(10)));
    EXPECT_EQ(R"("accepted")", rig.service.get(dialog.call, "state"));

    rig.peer.requests.clear();
    EXPECT_EQ("true", rig.service.post(dialog.call, "hangup"));
    EXPECT_TRUE(rig.peer.waitRequest("BYE", std::chrono::seconds(8))) << kamailio.log();
    EXPECT_TRUE(rig.service.inState(dialog.call, "finished"))
        << rig.service.get(dialog.call, "state") << " " << rig.service.get(dialog.call, "error");

    CounterPathSip::Dialog next;
    ASSERT_TRUE(rig.call(next, false)) << kamailio.log();
    EXPECT_EQ("true", rig.service.post(next.call, "decline"));
    EXPECT_EQ(603, CounterPathSip::RawPeer::code(
                       rig.peer.finalResponse(1, "INVITE", std::chrono::seconds(10), next.callId)));
    EXPECT_TRUE(rig.service.inState(next.call, "finished")) << rig.service.get(next.call, "state");
    EXPECT_EQ(0, rig.service.stop());
}

INSTANTIATE_TEST_SUITE_P(BothEngines, LostDuringACall, ::testing::Values("pjsip", "counterpath"));
