// The secrets that SIP carries stay out of the service's log, under both
// engines: after a digest-challenged registration over TLS with kamailio and
// an SRTP call from baresip, no log file and no "log" event holds the digest
// response the registrar received or either side's SDES key, with the file
// and the events at their most verbose level. The messages themselves are
// logged, with those values masked.

#include "W4BaresipPeer.h"
#include "W4PJSIPServiceFixture.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using W4Test::BaresipOptions;
using W4Test::BaresipPeer;
using W4Test::FakeEngineService;
using W4Test::Kamailio;
using W4Test::PJSIPService;

namespace {

// Every first group of the expression's matches in text.
std::set<std::string> captures(const std::string& text, const std::string& expression) {
    std::set<std::string> found;
    const std::regex pattern(expression);
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found.insert((*it)[1]);
    return found;
}

// Stops the service, taking in the "log" events it still sends meanwhile; its
// exit status, or -1 when it did not end within 30 s.
int stopReadingEvents(PJSIPService& service) {
    service.client.closeInput();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const int status = service.client.wait(std::chrono::milliseconds(0));
        if (status != -1 || std::chrono::steady_clock::now() >= deadline)
            return status;
        if (auto frame = service.client.receive(std::chrono::milliseconds(100)))
            service.events.push_back(*frame);
    }
}

class LogSecrets : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(LogSecrets, NoLogHoldsTheDigestResponseOrAnSrtpKey) {
    const std::string engine = GetParam();
    W4Test::TempDir dir;
    W4Test::CertificateAuthority ca(dir / "ca");
    const W4Test::CertificateAuthority::Issued server = ca.issue("server");
    ASSERT_TRUE(ca.ok() && server.ok);
    Kamailio::Options options;
    options.tlsCertificate = server.certificate;
    options.tlsKey = server.key;
    // The credentials as the registrar received them.
    options.requestRouteHead =
        "  xlog(\"L_ERR\", \"W4CREDENTIALS [$hdr(Authorization)] [$hdr(Proxy-Authorization)]\\n\");";
    Kamailio kamailio(dir / "kamailio", options);
    ASSERT_TRUE(kamailio.started) << kamailio.log();

    PJSIPService service(ca.certificate());
    ASSERT_EQ(W4Test::Ready, service.ready);
    EXPECT_EQ("true", service.post("softphone", "setLogLevel", R"({"file":"trace","event":"trace"})"));
    const std::string phone = W4Test::FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + engine + R"(","version":"1.4090.0"})"));
    const std::string account = service.account(phone, "alice", "secret", kamailio.tlsAddress(), "tls");
    EXPECT_EQ("true", service.post(account, "register"));
    ASSERT_TRUE(service.waitState(account, "registered")) << kamailio.log();

    const std::string combined = (dir / "combined.pem").string();
    W4Test::writeFile(combined, W4Test::readFile(server.certificate) + W4Test::readFile(server.key));
    BaresipOptions peer;
    peer.user = "caller";
    peer.transport = "tls";
    peer.outbound = "sip:" + kamailio.tlsAddress() + ";transport=tls";
    peer.srtpMandatory = true;
    peer.certificate = combined;
    peer.caFile = ca.certificate();
    peer.sipTrace = true;
    BaresipPeer caller(dir.str(), "caller");
    ASSERT_TRUE(caller.start(peer)) << caller.log();
    ASSERT_TRUE(caller.command("dial", "sip:alice@" + kamailio.tlsAddress() + ";transport=tls").ok);
    const std::string incoming = service.waitEvent(R"("name":"incomingCall","objectId":")" + account);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(incoming, match, std::regex(R"re("data":\["(call-\d+)"\])re"))) << incoming;
    const std::string call = match[1];
    EXPECT_EQ("true", service.post(call, "accept"));
    ASSERT_TRUE(caller.waitEvent("CALL_ESTABLISHED").event) << caller.log();
    EXPECT_NE(std::string::npos, caller.waitEvent("CALL_MENC").param.find("AES_CM_128_HMAC_SHA1"));
    EXPECT_TRUE(caller.waitEvent("CALL_RTPESTAB").event);
    caller.command("hangup");
    EXPECT_TRUE(W4Test::waitFor([&] { return service.get(call, "state") == R"("finished")"; },
                                std::chrono::seconds(10)));
    EXPECT_EQ(0, stopReadingEvents(service));

    // The secrets: the digest responses the registrar received, the caller's
    // key in its offer and the service's in its answer.
    const std::set<std::string> responses =
        captures(kamailio.log(), R"re(W4CREDENTIALS \[[^\]]*response="([0-9a-fA-F]+)")re");
    ASSERT_FALSE(responses.empty()) << kamailio.log();
    const std::set<std::string> keys = captures(caller.log(), R"(inline:([A-Za-z0-9+/=]+))");
    ASSERT_GE(keys.size(), 2u) << caller.log();

    const std::string logs = service.logText();
    std::string events;
    for (const std::string& event : service.events)
        events += event + "\n";
    for (const std::string& secret : responses) {
        EXPECT_EQ(std::string::npos, logs.find(secret)) << "digest response " << secret;
        EXPECT_EQ(std::string::npos, events.find(secret)) << "digest response " << secret;
    }
    for (const std::string& secret : keys) {
        EXPECT_EQ(std::string::npos, logs.find(secret)) << "SRTP key " << secret;
        EXPECT_EQ(std::string::npos, events.find(secret)) << "SRTP key " << secret;
    }
    // The messages are there, readable but for those values.
    EXPECT_NE(std::string::npos, logs.find("Authorization: Digest username=\"alice\""));
    EXPECT_NE(std::string::npos, logs.find("response=\"***\""));
    EXPECT_NE(std::string::npos, logs.find("AES_CM_128_HMAC_SHA1_80 inline:***"));
    EXPECT_NE(std::string::npos, logs.find("m=audio"));
    EXPECT_NE(std::string::npos, events.find("inline:***"));
}

// A password a client sends where true or false or a number is taken is named
// only as a text: neither the error answer, nor a "log" event, nor the log
// file holds it; and a text with a NUL still gets the whole error.
TEST(ArgumentSecrets, ATextInTheWrongPlaceIsNeitherAnsweredBackNorLogged) {
    PJSIPService service;
    ASSERT_EQ(W4Test::Ready, service.ready);
    EXPECT_EQ("true", service.post("softphone", "setLogLevel", R"({"file":"trace","event":"trace"})"));
    const std::string phone = service.phone();
    ASSERT_EQ(0u, phone.find("phone-")) << phone;
    const std::string secret = "pw-7Hq2x";
    struct Case {
        std::string method;
        std::string args;
        std::string takes;
    };
    const Case cases[] = {
        {"setPtime", "\"" + secret + "\"", "a whole number from 0 to 4294967295"},
        {"setAutoGainControl", "\"" + secret + "\"", "true or false"},
        {"setPtime", R"("\u0000)" + secret + "\"", "a whole number from 0 to 4294967295"},
        {"setAutoGainControl", R"("1\u0000")", "true or false"},
    };
    for (const Case& c : cases) {
        const std::string id = std::to_string(service.nextId + 1);
        EXPECT_EQ(R"({"error":")" + c.method + R"(: the argument \"args\" must be )" + c.takes +
                      R"(, not a text","hostId":"h","id":")" + id + R"("})",
                  service.request(phone, c.method, "post", c.args))
            << c.args;
    }
    EXPECT_EQ("1.4090.0", FakeEngineService::unquoted(service.get("softphone", "version")));
    EXPECT_EQ(0, stopReadingEvents(service));
    std::string events;
    for (const std::string& event : service.events)
        events += event + "\n";
    EXPECT_NE(std::string::npos, events.find("Request refused: setPtime")) << events;
    EXPECT_EQ(std::string::npos, events.find(secret)) << events;
    const std::string logs = service.logText();
    EXPECT_NE(std::string::npos, logs.find("Request refused: setAutoGainControl"));
    EXPECT_EQ(std::string::npos, logs.find(secret));
}

INSTANTIATE_TEST_SUITE_P(BothEngines, LogSecrets, ::testing::Values("pjsip", "counterpath"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
