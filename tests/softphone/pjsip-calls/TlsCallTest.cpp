// Calls of a TLS account through kamailio to baresip, which registered over
// TLS and wants SRTP: the offer is RTP/SAVP with SDES keys and the media is
// encrypted; a UDP account offers plain RTP/AVP.
#include "W4BaresipPeer.h"
#include "W4CallServiceFixture.h"
#include "W4Kamailio.h"
#include "W4TestCertificates.h"

#include <gtest/gtest.h>

using W4Test::BaresipOptions;
using W4Test::BaresipPeer;
using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::Kamailio;
using W4Test::SippPeer;
using W4Test::SippRun;

TEST(TlsCall, OfferIsSrtpAndTheCalleeEncrypts) {
    W4Test::TempDir dir;
    W4Test::CertificateAuthority ca(dir / "ca");
    ASSERT_TRUE(ca.ok());
    const auto server = ca.issue("server");
    ASSERT_TRUE(server.ok);
    W4Test::writeFile(dir / "combined.pem",
                      W4Test::readFile(server.certificate) + W4Test::readFile(server.key));
    Kamailio::Options options;
    options.tlsCertificate = server.certificate;
    options.tlsKey = server.key;
    Kamailio kamailio(dir / "kamailio", options);
    ASSERT_TRUE(kamailio.started) << kamailio.log();

    BaresipOptions peer;
    peer.user = "bob";
    peer.transport = "tls";
    peer.outbound = "sip:" + kamailio.tlsAddress() + ";transport=tls";
    peer.certificate = (dir / "combined.pem").string();
    peer.caFile = ca.certificate();
    peer.srtpMandatory = true;
    peer.sipTrace = true;
    BaresipPeer callee(dir.str(), "bob");
    ASSERT_TRUE(callee.start(peer)) << callee.log() << kamailio.log();

    CallService service(ca.certificate());
    const std::string account = service.registeredAccount(service.phone(), "alice", kamailio.tlsAddress(), "tls");
    ASSERT_FALSE(account.empty()) << service.logText();
    const std::string call = FakeEngineService::unquoted(
        service.post(account, "dial", R"({"username":"bob","domain":")" + kamailio.tlsAddress() + "\"}"));
    ASSERT_EQ(0u, call.rfind("call-", 0)) << call << service.get(account, "error");
    ASSERT_TRUE(W4Test::waitFor([&] { return service.get(call, "state") == R"("accepted")"; }))
        << callee.log();
    const auto menc = callee.waitEvent("CALL_MENC");
    EXPECT_NE(std::string::npos, menc.param.find("AES_CM_128_HMAC_SHA1_80")) << menc.text;
    EXPECT_TRUE(callee.waitEvent("CALL_RTPESTAB").event);

    EXPECT_EQ("true", service.post(call, "hangup"));
    EXPECT_TRUE(callee.waitEvent("CALL_CLOSED").event);
    const std::string trace = callee.log();
    const std::size_t invite = trace.find("INVITE sip:bob");
    ASSERT_NE(std::string::npos, invite) << trace;
    EXPECT_NE(std::string::npos, trace.find("Via: SIP/2.0/TLS", invite));
    const std::size_t media = trace.find("m=audio", invite);
    ASSERT_NE(std::string::npos, media);
    EXPECT_NE(std::string::npos, trace.substr(media, 40).find("RTP/SAVP")) << trace.substr(media, 200);
    EXPECT_NE(std::string::npos, trace.find("a=crypto:", media));
    EXPECT_EQ(0, service.stop());
}

TEST(TlsCall, UdpAccountOffersPlainRtp) {
    W4Test::TempDir dir;
    SippPeer registrar(dir.str(), "registrar");
    ASSERT_TRUE(W4Test::startRegistrar(registrar));
    SippPeer callee(dir.str(), "uas");
    SippRun run;
    run.scenario = "uas-answer.xml";
    ASSERT_TRUE(callee.start(run));
    CallService service;
    const std::string account = service.registeredAccount(service.phone(), "alice", registrar.address());
    ASSERT_FALSE(account.empty());
    const std::string call = FakeEngineService::unquoted(
        service.post(account, "dial", R"({"username":"svc","domain":")" + callee.address() + "\"}"));
    ASSERT_TRUE(W4Test::waitFor([&] { return service.get(call, "state") == R"("accepted")"; }));
    EXPECT_EQ("true", service.post(call, "hangup"));
    EXPECT_EQ(0, callee.wait()) << callee.log();
    const std::string offer = callee.firstReceived("INVITE ");
    EXPECT_NE(std::string::npos, offer.find("m=audio")) << offer;
    EXPECT_NE(std::string::npos, offer.find(" RTP/AVP ")) << offer;
    EXPECT_EQ(std::string::npos, offer.find("RTP/SAVP")) << offer;
    EXPECT_EQ(std::string::npos, offer.find("a=crypto")) << offer;
    EXPECT_EQ(0, service.stop());
}
