// Encrypted audio under the engine "counterpath": a baresip caller over TLS
// through kamailio offers SRTP and gets an SRTP answer, and the digits the
// client sends reach it.

#include "W4BaresipPeer.h"
#include "W4PJSIPServiceFixture.h"

#include <gtest/gtest.h>

using W4Test::BaresipOptions;
using W4Test::BaresipPeer;
using W4Test::Kamailio;
using W4Test::PJSIPService;

// Builds a private CA, a TLS kamailio and a counterpath account that trusts the CA, then has an
// SRTP-only baresip caller dial that account.
TEST(CounterPathSrtpCall, AnSrtpOfferOverTlsIsAnsweredWithSrtp) {
    W4Test::TempDir dir;
    W4Test::CertificateAuthority ca(dir / "ca");
    const W4Test::CertificateAuthority::Issued server = ca.issue("server");
    // Every later TLS step needs the issued server certificate and key, so the test stops here if
    // the CA could not make them.
    ASSERT_TRUE(ca.ok() && server.ok);
    Kamailio::Options options;
    options.auth = false;
    options.tlsCertificate = server.certificate;
    options.tlsKey = server.key;
    Kamailio kamailio(dir / "kamailio", options);
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    // The service gets the CA's certificate, so the account can check the server certificate
    // kamailio presents.
    PJSIPService service(ca.certificate());
    const std::string phone = W4Test::FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":"counterpath","version":"1.4090.0"})"));
    const std::string account = service.account(phone, "alice", "secret", kamailio.tlsAddress(), "tls");
    EXPECT_EQ("true", service.post(account, "register"));
    ASSERT_TRUE(service.waitState(account, "registered")) << kamailio.log();

    const std::string combined = (dir / "combined.pem").string();
    // The caller reuses the server's pair, written as one PEM file with the certificate first and
    // then the key.
    W4Test::writeFile(combined, W4Test::readFile(server.certificate) + W4Test::readFile(server.key));
    BaresipOptions peer;
    peer.user = "caller";
    peer.transport = "tls";
    peer.outbound = "sip:" + kamailio.tlsAddress() + ";transport=tls";
    // With SRTP mandatory the caller's offer insists on encryption, so the call can only be set up
    // with an SRTP answer.
    peer.srtpMandatory = true;
    peer.certificate = combined;
    peer.caFile = ca.certificate();
    // The SIP trace puts the caller's messages into caller.log(), which the SDP checks below
    // search.
    peer.sipTrace = true;
    BaresipPeer caller(dir.str(), "caller");
    ASSERT_TRUE(caller.start(peer)) << caller.log();
    ASSERT_TRUE(caller.command("dial", "sip:alice@" + kamailio.tlsAddress() + ";transport=tls").ok);

    const std::string incoming = service.waitEvent(R"("name":"incomingCall","objectId":")" + account);
    std::smatch match;
    // The event's data names the call object, for example "call-3", taken from the first capture
    // group.
    ASSERT_TRUE(std::regex_search(incoming, match, std::regex(R"re("data":\["(call-\d+)"\])re"))) << incoming;
    const std::string call = match[1];
    EXPECT_EQ("true", service.post(call, "accept"));
    ASSERT_TRUE(caller.waitEvent("CALL_ESTABLISHED").event) << caller.log();
    const auto menc = caller.waitEvent("CALL_MENC");
    EXPECT_NE(std::string::npos, menc.param.find("AES_CM_128_HMAC_SHA1")) << menc.text;
    // The answer the caller received is an SRTP answer.
    const std::string trace = caller.log();
    // The searches start at the 200 OK, so the caller's own offer, which also has RTP/SAVP and
    // a=crypto, cannot satisfy them.
    const size_t answer = trace.find("SIP/2.0 200 OK");
    ASSERT_NE(std::string::npos, answer) << trace;
    EXPECT_NE(std::string::npos, trace.find("RTP/SAVP", answer)) << trace;
    EXPECT_NE(std::string::npos, trace.find("a=crypto:", answer)) << trace;
    // Digits go out as RFC 2833 events over the encrypted stream.
    ASSERT_TRUE(W4Test::waitFor([&] { return service.get(call, "state") == R"("accepted")"; },
                                std::chrono::seconds(10)));
    EXPECT_EQ("true", service.post(call, "dtmf", R"("12#")"));
    std::string digits;
    // Each digit comes as its own CALL_DTMF_START event, and their params are joined in order.
    for (int i = 0; i < 3; ++i)
        digits += caller.waitEvent("CALL_DTMF_START", std::chrono::seconds(5)).param;
    EXPECT_EQ("12#", digits);
    caller.command("hangup");
    EXPECT_TRUE(W4Test::waitFor([&] { return service.get(call, "state") == R"("finished")"; },
                                std::chrono::seconds(10)));
    EXPECT_EQ(0, service.stop());
}
