// A TCP or TLS account of the "counterpath" engine whose registrar closes
// the connection its registration rides on: the SIP helper registers again
// over a new connection within seconds, and calls reach the account again.

#include "W4CallServiceFixture.h"
#include "W4Kamailio.h"
#include "W4RawSipPeer.h"
#include "W4TestCertificates.h"

#include <unistd.h>

#include <gtest/gtest.h>

using W4Test::CallService;
using W4Test::Kamailio;

namespace {

// kamailio keeps the connection of alice's last REGISTER and closes it when
// an OPTIONS for "w4close" comes.
Kamailio::Options closingRegistrar(const W4Test::CertificateAuthority::Issued& server) {
    Kamailio::Options options;
    options.auth = false;
    options.tlsCertificate = server.certificate;
    options.tlsKey = server.key;
    options.globals = "loadmodule \"tcpops.so\"\nmodparam(\"htable\", \"htable\", \"conn=>size=4;\")";
    options.requestRouteHead =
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

// A TCP or TLS account registered at such a registrar.
struct Rig {
    explicit Rig(const std::string& protocol)
        : ca(dir / "ca"), server(ca.issue("server")), kamailio(dir / "kamailio", closingRegistrar(server)),
          service(ca.certificate()) {
        if (!kamailio.started)
            return;
        const std::string phone = W4Test::FakeEngineService::unquoted(service.post(
            "softphone", "createPhone", R"({"contextId":"c1","engine":"counterpath","version":"1.4090.0"})"));
        account = service.registeredAccount(phone, "alice",
                                            protocol == "tls" ? kamailio.tlsAddress() : kamailio.address(), protocol);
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
    W4Test::RawSipPeer closer;
    const std::string target = "sip:w4close@" + kamailio.address();
    ASSERT_TRUE(closer.send(portOf(kamailio.address()),
                            "OPTIONS " + target + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                std::to_string(closer.port()) + ";branch=z9hG4bK-w4close;rport\n"
                                "Max-Forwards: 70\nFrom: <sip:test@127.0.0.1>;tag=w4close\nTo: <" + target +
                                ">\nCall-ID: w4close-" + std::to_string(::getpid()) +
                                "\nCSeq: 1 OPTIONS\nContent-Length: 0\n\n"));
    ASSERT_EQ(200, closer.finalAnswer("1 OPTIONS", std::chrono::seconds(5))) << kamailio.log();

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

INSTANTIATE_TEST_SUITE_P(CounterPathSip, CounterPathLostConnection, ::testing::Values("tcp", "tls"));
