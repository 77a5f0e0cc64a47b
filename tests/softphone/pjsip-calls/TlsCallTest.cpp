// Calls of a TLS account through kamailio to baresip, which registered over
// TLS and wants SRTP: the offer is RTP/SAVP with SDES keys and the media is
// encrypted; a UDP account offers plain RTP/AVP. A callee of the test's own
// over TLS gives answers the service cannot use: the call then ends with
// the ACK of any 2xx before the BYE. A call with SRTP refuses a re-INVITE
// without it (488) and goes on.
#include "W4BaresipPeer.h"
#include "W4CallServiceFixture.h"
#include "W4Kamailio.h"
#include "W4TestCertificates.h"
#include "W4TlsSipPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <thread>

using W4Test::BaresipOptions;
using W4Test::BaresipPeer;
using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::Kamailio;
using W4Test::SippPeer;
using W4Test::SippRun;
using W4Test::TlsSipPeer;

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

namespace {

// The position of the first request of the method among those, or npos.
std::size_t indexOf(const std::vector<std::string>& methods, const std::string& method) {
    const auto found = std::find(methods.begin(), methods.end(), method);
    return found == methods.end() ? std::string::npos : static_cast<std::size_t>(found - methods.begin());
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : " ") + item;
    return text;
}

// A TLS account registered with the peer, and a call from it to bob at the
// peer, which answers as its scenario says.
struct TlsCallRig {
    explicit TlsCallRig(const std::string& scenario)
        : ca(dir / "ca"), server(ca.issue("server")), peer(dir, server, scenario), service(ca.certificate()) {}

    // The call's object id, or "" when the account or the call failed.
    std::string dial() {
        account = service.registeredAccount(service.phone(), "alice", peer.tlsAddress(), "tls");
        if (account.empty())
            return "";
        const std::string call = FakeEngineService::unquoted(
            service.post(account, "dial", R"({"username":"bob","domain":")" + peer.tlsAddress() + "\"}"));
        return call.rfind("call-", 0) == 0 ? call : "";
    }

    bool byeReceived() {
        return W4Test::waitFor([&] { return indexOf(peer.requestsReceived(), "BYE") != std::string::npos; },
                               std::chrono::seconds(15));
    }

    W4Test::TempDir dir;
    W4Test::CertificateAuthority ca;
    W4Test::CertificateAuthority::Issued server;
    TlsSipPeer peer;
    CallService service;
    std::string account;
};

} // namespace

// The callee's early answer is plain RTP/AVP, which a TLS account refuses:
// the service sends CANCEL. The callee's 200 that crosses it, with a usable
// SRTP answer, is ACKed and the call ended with BYE; the client sees the
// call ring and end, never accepted.
TEST(TlsCall, AnOkThatCrossesTheServicesOwnCancelIsAckedThenEnded) {
    TlsCallRig rig("early-plain-then-ok");
    ASSERT_TRUE(rig.ca.ok() && rig.server.ok);
    ASSERT_TRUE(rig.peer.started) << rig.peer.log();
    const std::string call = rig.dial();
    ASSERT_FALSE(call.empty()) << rig.service.logText();

    ASSERT_TRUE(rig.byeReceived()) << joined(rig.peer.requestsReceived());
    const auto methods = rig.peer.requestsReceived();
    const std::size_t cancel = indexOf(methods, "CANCEL"), ack = indexOf(methods, "ACK"), bye = indexOf(methods, "BYE");
    ASSERT_NE(std::string::npos, cancel) << joined(methods);
    ASSERT_NE(std::string::npos, ack) << joined(methods);
    EXPECT_LT(cancel, ack) << joined(methods);
    EXPECT_LT(ack, bye) << joined(methods);

    // A call that ends while it rings reads "missed".
    EXPECT_TRUE(rig.service.inState(call, "missed")) << rig.service.get(call, "state");
    const auto states = rig.service.statesOf(call);
    EXPECT_EQ(states.end(), std::find(states.begin(), states.end(), "accepted")) << joined(states);
    EXPECT_EQ(0, rig.service.stop());
}

// A 2xx whose answer cannot start the call's SRTP: the service ACKs that
// 2xx first, then sends BYE, and the call ends. The 200 to the INVITE with
// an RTP/SAVP answer that has no crypto attribute; and the 200 to the
// re-INVITE that settles on one codec (the callee answered with two) whose
// key has a tag that re-INVITE did not offer, a call pjsua itself would
// keep, silent.
TEST(TlsCall, AnOkWhoseKeysCannotBeUsedIsAckedBeforeTheBye) {
    const struct {
        const char* scenario;
        long invites;
        const char* logged;
    } cases[] = {
        {"ok-without-crypto", 1, "SRTP crypto attribute required"},
        {"relock-unusable-keys", 2, "PJMEDIA_SRTP_ESDPINCRYPTOTAG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        TlsCallRig rig(c.scenario);
        ASSERT_TRUE(rig.ca.ok() && rig.server.ok);
        ASSERT_TRUE(rig.peer.started) << rig.peer.log();
        const std::string call = rig.dial();
        ASSERT_FALSE(call.empty()) << rig.service.logText();

        ASSERT_TRUE(rig.byeReceived()) << joined(rig.peer.requestsReceived());
        const auto methods = rig.peer.requestsReceived();
        EXPECT_EQ(c.invites, std::count(methods.begin(), methods.end(), "INVITE")) << joined(methods);
        EXPECT_EQ(c.invites, std::count(methods.begin(), methods.end(), "ACK")) << joined(methods);
        const auto lastAck = std::find(methods.rbegin(), methods.rend(), "ACK");
        ASSERT_NE(methods.rend(), lastAck) << joined(methods);
        EXPECT_LT(static_cast<std::size_t>(methods.rend() - lastAck - 1), indexOf(methods, "BYE")) << joined(methods);
        EXPECT_EQ(std::string::npos, indexOf(methods, "CANCEL")) << joined(methods);
        EXPECT_NE(std::string::npos, rig.service.logText().find(c.logged));
        EXPECT_TRUE(rig.service.inState(call, "finished"));
        // One end: a second BYE would come at once.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto all = rig.peer.requestsReceived();
        EXPECT_EQ(1, std::count(all.begin(), all.end(), "BYE")) << joined(all);
        EXPECT_EQ(0, rig.service.stop());
    }
}

namespace {

// The status lines ("SIP/2.0 488") of the final answers the peer received
// to its re-INVITEs, in order (the only INVITEs it sends).
std::vector<std::string> reinviteAnswers(const TlsSipPeer& peer) {
    std::vector<std::string> answers;
    for (const TlsSipPeer::Message& message : peer.messages()) {
        if (message.received && message.method().empty() &&
            std::regex_search(message.text, std::regex(R"(\nCSeq: \d+ INVITE)")) &&
            std::atoi(message.text.c_str() + 8) >= 200)
            answers.push_back(message.text.substr(0, 11));
    }
    return answers;
}

std::string callerOffer(const std::string& transport, const std::string& direction, const std::string& crypto = "") {
    return "v=0\r\no=bob 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40100 " + transport +
           " 0\r\na=rtpmap:0 PCMU/8000\r\n" + crypto + "a=" + direction + "\r\n";
}

} // namespace

// A call with SRTP whose far end re-INVITEs without it (plain RTP/AVP, a
// plain "sendonly" hold as some PBXs send for music on hold, RTP/SAVP
// without a usable key): each is answered 488 and the call goes on; a
// re-INVITE with a new key is taken. The SIP helper's side of the same is
// in the admission tests (SrtpCall).
TEST(TlsCall, ReinvitesWithoutSrtpAreRefusedAndTheCallGoesOn) {
    TlsCallRig rig("ok");
    ASSERT_TRUE(rig.ca.ok() && rig.server.ok);
    ASSERT_TRUE(rig.peer.started) << rig.peer.log();
    const std::string call = rig.dial();
    ASSERT_FALSE(call.empty()) << rig.service.logText();
    ASSERT_TRUE(rig.service.inState(call, "accepted")) << rig.peer.log();

    const std::string key = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk\r\n";
    const struct {
        const char* name;
        std::string offer;
        const char* answer;
    } cases[] = {
        {"plain RTP/AVP", callerOffer("RTP/AVP", "sendrecv"), "SIP/2.0 488"},
        {"plain sendonly hold", callerOffer("RTP/AVP", "sendonly"), "SIP/2.0 488"},
        {"RTP/SAVP with a key too short", callerOffer("RTP/SAVP", "sendrecv",
                                                      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:MTIzNDU2Nzg5MDEyMzQ1Ng==\r\n"),
         "SIP/2.0 488"},
        {"RTP/SAVP with a new key", callerOffer("RTP/SAVP", "sendrecv", key), "SIP/2.0 200"},
    };
    std::size_t answered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rig.peer.reinvite(c.offer));
        ASSERT_TRUE(W4Test::waitFor([&] { return reinviteAnswers(rig.peer).size() > answered; },
                                    std::chrono::seconds(10)))
            << rig.peer.log();
        EXPECT_EQ(c.answer, reinviteAnswers(rig.peer)[answered]);
        ++answered;
        EXPECT_EQ(R"("accepted")", rig.service.get(call, "state"));
    }
    EXPECT_EQ("true", rig.service.post(call, "hangup"));
    EXPECT_TRUE(rig.byeReceived()) << joined(rig.peer.requestsReceived());
    EXPECT_TRUE(rig.service.inState(call, "finished"));
    EXPECT_EQ(R"("registered")", rig.service.get(rig.account, "state"));
    EXPECT_EQ(0, rig.service.stop());
}
