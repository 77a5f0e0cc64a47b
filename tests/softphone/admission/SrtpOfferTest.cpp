// SRTP per call, on both engines over a udp account: a call keeps the SRTP
// its first offer chose. An initial offer whose keys cannot be used is
// refused 488 before it rings; in a call with SRTP a re-INVITE without it
// (plain RTP/AVP, or a plain "sendonly" hold as some PBXs send for music on
// hold) is refused 488 and the call goes on with the SIP helper alive; a
// call without SRTP offers no keys later (its 200 to an INVITE or re-INVITE
// without an offer, the re-INVITE that locks the codec) and refuses a
// re-INVITE that asks for SRTP. A pjsip udp account has SRTP off, so only
// the counterpath engine takes the SRTP call here.
#include "W4AdmissionRig.h"

#include <gtest/gtest.h>

using Admission::RawSender;
using Admission::Rig;

namespace {

class SrtpOffer : public testing::TestWithParam<std::string> {};

// base64 of 30 bytes: the master key and salt of AES_CM_128_HMAC_SHA1_80.
const std::string Key30 = "MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkw";
const std::string OtherKey30 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";
// base64 of 16 bytes: too short for any suite.
const std::string Key16 = "MTIzNDU2Nzg5MDEyMzQ1Ng==";

std::string crypto(const std::string& rest) { return "a=crypto:" + rest + "\r\n"; }

// An offer of PCMU and PCMA at the port, on the transport, with the lines
// given (each ending with CRLF) and the direction.
std::string mediaOffer(unsigned port, const std::string& transport, const std::string& lines,
                       const std::string& direction = "sendrecv", unsigned version = 1) {
    return "v=0\r\no=peer 1 " + std::to_string(version) + " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio " + std::to_string(port) + " " + transport + " 0 8\r\na=rtpmap:0 PCMU/8000\r\n"
           "a=rtpmap:8 PCMA/8000\r\n" + lines + "a=" + direction + "\r\n";
}

std::string savp(unsigned port, const std::string& key = Key30, const std::string& direction = "sendrecv",
                 unsigned version = 1) {
    return mediaOffer(port, "RTP/SAVP", crypto("1 AES_CM_128_HMAC_SHA1_80 inline:" + key), direction, version);
}

std::string plain(unsigned port, const std::string& direction = "sendrecv", unsigned version = 1) {
    return mediaOffer(port, "RTP/AVP", "", direction, version);
}

std::string body(const std::string& message) {
    const auto start = message.find("\r\n\r\n");
    return start == std::string::npos ? std::string() : message.substr(start + 4);
}

// A 200 from the peer to a request of the service, with the body given (SDP).
std::string responseTo(const RawSender& peer, const std::string& request, const std::string& sdp) {
    return "SIP/2.0 200 OK\r\n" + Admission::copied(request, "Via") + Admission::copied(request, "From") +
           Admission::copied(request, "To") + Admission::copied(request, "Call-ID") +
           Admission::copied(request, "CSeq") + "Contact: <sip:stranger@127.0.0.1:" + std::to_string(peer.port()) +
           ">\r\n" + (sdp.empty() ? std::string() : "Content-Type: application/sdp\r\n") +
           "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

struct Call {
    std::string id;   // the client's call
    std::string tag;  // the service's To tag
    unsigned cseq = 1;
};

// A call of the offer (none when empty) accepted by the client and ACKed,
// with the answer given in the ACK for an offer of the service's.
Call acceptedCall(Rig& rig, RawSender& peer, const std::string& callId, const std::string& offer,
                  std::string* ok = nullptr, const std::string& answer = std::string()) {
    Call call;
    peer.send(rig.servicePort, peer.invite(rig.servicePort, callId, offer));
    call.id = rig.incomingCall();
    if (call.id.empty())
        return call;
    EXPECT_EQ("true", rig.service.post(call.id, "accept"));
    const std::string response = peer.finalResponse(callId, 1, std::chrono::seconds(5));
    EXPECT_EQ(0u, response.rfind("SIP/2.0 200", 0)) << response;
    if (ok)
        *ok = response;
    call.tag = RawSender::toTag(response);
    peer.send(rig.servicePort, peer.invite(rig.servicePort, callId, answer, call.tag, 1, "ACK"));
    EXPECT_TRUE(rig.service.inState(call.id, "accepted"));
    return call;
}

// A re-INVITE of the call answered with a final response, which is ACKed
// (with the answer given, for an offer in a 2xx); the response.
std::string reinvite(Rig& rig, RawSender& peer, const std::string& callId, Call& call, const std::string& offer,
                     const std::string& answer = std::string()) {
    ++call.cseq;
    peer.send(rig.servicePort, peer.invite(rig.servicePort, callId, offer, call.tag, call.cseq));
    const std::string response = peer.finalResponse(callId, call.cseq, std::chrono::seconds(5));
    if (!response.empty())
        peer.send(rig.servicePort, peer.invite(rig.servicePort, callId, response.rfind("SIP/2.0 2", 0) == 0 ? answer
                                                                                                            : "",
                                               call.tag, call.cseq, "ACK"));
    return response;
}

void hangUp(Rig& rig, RawSender& peer, const std::string& callId, const Call& call) {
    EXPECT_EQ("true", rig.service.post(call.id, "hangup"));
    EXPECT_TRUE(peer.requestCame(callId, "BYE", std::chrono::seconds(5)));
    EXPECT_TRUE(rig.service.inState(call.id, "finished"));
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Engines, SrtpOffer, testing::Values("pjsip", "counterpath"), Admission::engineName);

// Offers of RTP/SAVP whose keys pjmedia could not answer with: 488 at once,
// no ringing, the client hears nothing. A usable one rings on counterpath
// (SRTP as the caller asks) and is refused on a pjsip udp account (SRTP off).
TEST_P(SrtpOffer, UnusableKeysAreRefusedBeforeRinging) {
    Rig rig(GetParam(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}});
    ASSERT_TRUE(rig.ready()) << rig.service.ready;
    RawSender peer(rig.registrarPort);
    ASSERT_EQ(rig.registrarPort, peer.port());
    const bool counterpath = GetParam() == "counterpath";
    const std::string suite = "1 AES_CM_128_HMAC_SHA1_80 ";
    const struct {
        const char* name;
        std::string offer;
        bool rings;
    } cases[] = {
        {"usable key", savp(40000), counterpath},
        {"no crypto attribute", mediaOffer(40000, "RTP/SAVP", ""), false},
        {"unknown suite only", mediaOffer(40000, "RTP/SAVP", crypto("1 AES_CM_999_HMAC_SHA1_80 inline:" + Key30)),
         false},
        {"key too short", mediaOffer(40000, "RTP/SAVP", crypto(suite + "inline:" + Key16)), false},
        {"key not base64", mediaOffer(40000, "RTP/SAVP", crypto(suite + "inline:!!not*base64$$")), false},
        {"key method other than inline", mediaOffer(40000, "RTP/SAVP", crypto(suite + "uri:" + Key30)), false},
        {"no key", mediaOffer(40000, "RTP/SAVP", crypto("1 AES_CM_128_HMAC_SHA1_80")), false},
        {"no suite", mediaOffer(40000, "RTP/SAVP", crypto("1")), false},
        {"tag not a number", mediaOffer(40000, "RTP/SAVP", crypto("x AES_CM_128_HMAC_SHA1_80 inline:" + Key30)),
         false},
        {"tag with a leading zero", mediaOffer(40000, "RTP/SAVP", crypto("01 AES_CM_128_HMAC_SHA1_80 inline:" + Key30)),
         false},
        {"two attributes of one tag", mediaOffer(40000, "RTP/SAVP", crypto(suite + "inline:" + Key30) +
                                                                        crypto("1 AES_CM_128_HMAC_SHA1_32 inline:" +
                                                                               Key30)),
         false},
        {"a usable key after a malformed attribute",
         mediaOffer(40000, "RTP/SAVP", crypto("1 AES_CM_128_HMAC_SHA1_80 inline:!!") +
                                           crypto("2 AES_CM_128_HMAC_SHA1_80 inline:" + Key30)),
         false},
        {"an unknown suite, then a usable key",
         mediaOffer(40000, "RTP/SAVP", crypto("1 AES_CM_999_HMAC_SHA1_80 inline:" + Key30) +
                                           crypto("2 AES_CM_128_HMAC_SHA1_80 inline:" + Key30)),
         counterpath},
        // A plain offer with a malformed key: counterpath would answer it
        // with SRTP if the key were usable, so the key is read and refused;
        // the pjsip udp account reads no keys.
        {"plain offer with a malformed key", mediaOffer(40000, "RTP/AVP", crypto(suite + "inline:" + Key16)),
         !counterpath},
        {"plain offer with a usable key", mediaOffer(40000, "RTP/AVP", crypto(suite + "inline:" + Key30)), true},
    };
    unsigned n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "keys" + std::to_string(++n);
        const auto ringing = peer.codes()[180];
        peer.send(rig.servicePort, peer.invite(rig.servicePort, id, c.offer));
        if (c.rings) {
            const std::string call = rig.incomingCall();
            ASSERT_FALSE(call.empty()) << "it did not ring";
            EXPECT_EQ("true", rig.service.post(call, "decline"));
            const std::string answer = peer.finalResponse(id, 1, std::chrono::seconds(5));
            EXPECT_EQ(0u, answer.rfind("SIP/2.0 603", 0)) << answer;
            peer.send(rig.servicePort, peer.invite(rig.servicePort, id, "", RawSender::toTag(answer), 1, "ACK"));
        } else {
            const std::string answer = peer.finalResponse(id, 1, std::chrono::seconds(5));
            EXPECT_EQ(0u, answer.rfind("SIP/2.0 488", 0)) << answer;
            EXPECT_EQ(ringing, peer.codes()[180]) << "it rang";
            EXPECT_EQ("", rig.incomingCall(std::chrono::milliseconds(300))) << "the client heard of it";
            peer.send(rig.servicePort, peer.invite(rig.servicePort, id, "", RawSender::toTag(answer), 1, "ACK"));
        }
    }
    EXPECT_EQ(R"("registered")", rig.service.get(rig.account, "state"));
    EXPECT_EQ(0, rig.service.stop());
}

// A call without SRTP offers no keys later and takes no SRTP: the 200 to
// an INVITE without an offer, the 200 to a re-INVITE without one, and the
// re-INVITE that then locks the codec (the answer named two) carry RTP/AVP
// and no crypto attribute; a re-INVITE asking for SRTP is refused 488 and
// the call goes on.
TEST_P(SrtpOffer, PlainCallOffersNoKeysLater) {
    Rig rig(GetParam(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}});
    ASSERT_TRUE(rig.ready()) << rig.service.ready;
    RawSender peer(rig.registrarPort);
    ASSERT_EQ(rig.registrarPort, peer.port());

    // An INVITE without an offer: the service's offer is in its 200.
    std::string ok;
    Call late = acceptedCall(rig, peer, "late", "", &ok, plain(40000));
    ASSERT_FALSE(late.id.empty());
    EXPECT_NE(std::string::npos, body(ok).find(" RTP/AVP ")) << ok;
    EXPECT_EQ(std::string::npos, ok.find("a=crypto")) << ok;
    hangUp(rig, peer, "late", late);

    Call call = acceptedCall(rig, peer, "plain", plain(40000));
    ASSERT_FALSE(call.id.empty());
    // A re-INVITE without an offer, answered with two codecs: the service
    // offers, then locks the codec with a re-INVITE of its own.
    const std::string offered = reinvite(rig, peer, "plain", call, "", plain(40000, "sendrecv", 2));
    EXPECT_EQ(0u, offered.rfind("SIP/2.0 200", 0)) << offered;
    EXPECT_NE(std::string::npos, body(offered).find(" RTP/AVP ")) << offered;
    EXPECT_EQ(std::string::npos, offered.find("a=crypto")) << offered;
    const std::string lock = peer.request("plain", "INVITE", std::chrono::seconds(10));
    ASSERT_FALSE(lock.empty()) << "no re-INVITE locked the codec";
    EXPECT_NE(std::string::npos, body(lock).find(" RTP/AVP ")) << lock;
    EXPECT_EQ(std::string::npos, lock.find("a=crypto")) << lock;
    peer.send(rig.servicePort, responseTo(peer, lock, plain(40000, "sendrecv", 3)));
    EXPECT_TRUE(peer.requestCame("plain", "ACK", std::chrono::seconds(5)));

    // A re-INVITE asking for SRTP: refused, the call goes on.
    const std::string srtp = reinvite(rig, peer, "plain", call, savp(40000, Key30, "sendrecv", 4));
    EXPECT_EQ(0u, srtp.rfind("SIP/2.0 488", 0)) << srtp;
    EXPECT_EQ(R"("accepted")", rig.service.get(call.id, "state"));
    const std::string still = reinvite(rig, peer, "plain", call, plain(40002, "sendrecv", 5));
    EXPECT_EQ(0u, still.rfind("SIP/2.0 200", 0)) << still;
    EXPECT_EQ(std::string::npos, still.find("a=crypto")) << still;
    hangUp(rig, peer, "plain", call);
    EXPECT_EQ(R"("registered")", rig.service.get(rig.account, "state"));
    EXPECT_EQ(0, rig.service.stop());
}

// A call with SRTP (counterpath only: a pjsip udp account has SRTP off)
// whose far end re-INVITEs without SRTP, while the service's media runs:
// plain RTP/AVP, and a plain "sendonly" hold. Each gets 488, the SIP helper
// lives (the account stays registered, the call accepted and answering), a
// re-INVITE with new keys is taken with SRTP, and the client's hangup
// reaches the far end.
TEST(SrtpCall, ReinvitesWithoutSrtpAreRefusedAndTheCallGoesOn) {
    Rig rig("counterpath", {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}});
    ASSERT_TRUE(rig.ready()) << rig.service.ready;
    RawSender peer(rig.registrarPort);
    ASSERT_EQ(rig.registrarPort, peer.port());
    Admission::Socket media;
    ASSERT_NE(0u, media.port);

    std::string ok;
    Call call = acceptedCall(rig, peer, "srtp", savp(media.port), &ok);
    ASSERT_FALSE(call.id.empty());
    EXPECT_NE(std::string::npos, body(ok).find(" RTP/SAVP ")) << ok;
    EXPECT_NE(std::string::npos, ok.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:")) << ok;
    // The service's SRTP is running: its packets arrive.
    EXPECT_FALSE(media.receive("", std::chrono::seconds(10)).empty()) << "no media from the service";

    const struct {
        const char* name;
        std::string offer;
    } cases[] = {
        {"plain RTP/AVP", plain(media.port, "sendrecv", 2)},
        {"plain sendonly hold", plain(media.port, "sendonly", 3)},
        {"plain hold at 0.0.0.0", "v=0\r\no=peer 1 4 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                                  "m=audio " + std::to_string(media.port) + " RTP/AVP 0\r\na=sendonly\r\n"},
        {"RTP/SAVP without a key", mediaOffer(media.port, "RTP/SAVP", "", "sendrecv", 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Media keeps flowing into the re-INVITE.
        media.receive("", std::chrono::seconds(2));
        const std::string answer = reinvite(rig, peer, "srtp", call, c.offer);
        EXPECT_EQ(0u, answer.rfind("SIP/2.0 488", 0)) << "no final answer: the SIP helper died? " << answer;
        EXPECT_EQ(R"("registered")", rig.service.get(rig.account, "state"));
        EXPECT_EQ(R"("accepted")", rig.service.get(call.id, "state"));
    }
    const std::string rekeyed = reinvite(rig, peer, "srtp", call, savp(media.port, OtherKey30, "sendrecv", 6));
    EXPECT_EQ(0u, rekeyed.rfind("SIP/2.0 200", 0)) << rekeyed;
    EXPECT_NE(std::string::npos, body(rekeyed).find(" RTP/SAVP ")) << rekeyed;
    EXPECT_NE(std::string::npos, rekeyed.find("a=crypto:")) << rekeyed;
    // A re-INVITE without an offer: the service offers SRTP again, and the
    // ACK answers with the suite the test's offers use, under its tag.
    ++call.cseq;
    peer.send(rig.servicePort, peer.invite(rig.servicePort, "srtp", "", call.tag, call.cseq));
    const std::string offered = peer.finalResponse("srtp", call.cseq, std::chrono::seconds(5));
    EXPECT_EQ(0u, offered.rfind("SIP/2.0 200", 0)) << offered;
    EXPECT_NE(std::string::npos, body(offered).find(" RTP/SAVP ")) << offered;
    std::smatch tag;
    EXPECT_TRUE(std::regex_search(offered, tag, std::regex(R"(a=crypto:(\d+) AES_CM_128_HMAC_SHA1_80 )"))) << offered;
    const std::string answer = mediaOffer(media.port, "RTP/SAVP",
                                          crypto((tag.size() > 1 ? tag[1].str() : std::string("1")) +
                                                 " AES_CM_128_HMAC_SHA1_80 inline:" + Key30),
                                          "sendrecv", 7);
    peer.send(rig.servicePort, peer.invite(rig.servicePort, "srtp", answer, call.tag, call.cseq, "ACK"));
    EXPECT_EQ(R"("accepted")", rig.service.get(call.id, "state"));
    hangUp(rig, peer, "srtp", call);
    EXPECT_EQ(R"("registered")", rig.service.get(rig.account, "state"));
    EXPECT_EQ(0, rig.service.stop());
}

// A caller that offers SRTP as optional, its key on an RTP/AVP line (as many
// desk phones and PBXs do): counterpath answers with SRTP in that profile,
// and the call keeps its keys in it. The caller's hold and resume in the
// same form get 200 with keys; a plain offer without keys is refused 488;
// the 200 to a re-INVITE without an offer offers RTP/AVP with keys (never
// RTP/SAVP), as does the re-INVITE that then locks the codec; and an ACK
// whose answer leaves the keys out ends the call, as one that requires
// RTP/SAVP ends. A pjsip udp account reads no keys and takes the same hold
// in the clear.
TEST_P(SrtpOffer, KeysOnAPlainLineAreKeptInThatProfile) {
    Rig rig(GetParam(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}});
    ASSERT_TRUE(rig.ready()) << rig.service.ready;
    RawSender peer(rig.registrarPort);
    ASSERT_EQ(rig.registrarPort, peer.port());
    Admission::Socket media;
    ASSERT_NE(0u, media.port);
    const bool counterpath = GetParam() == "counterpath";
    const auto keyed = [&](const std::string& key, const std::string& direction, unsigned version) {
        return mediaOffer(media.port, "RTP/AVP", crypto("1 AES_CM_128_HMAC_SHA1_80 inline:" + key), direction,
                          version);
    };
    // Whether a message's SDP is RTP/AVP, with keys exactly on counterpath.
    const auto keptForm = [&](const std::string& message) {
        return body(message).find(" RTP/AVP ") != std::string::npos &&
               body(message).find("RTP/SAVP") == std::string::npos &&
               (message.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") != std::string::npos) == counterpath;
    };

    std::string ok;
    Call call = acceptedCall(rig, peer, "optional", keyed(Key30, "sendrecv", 1), &ok);
    ASSERT_FALSE(call.id.empty());
    EXPECT_TRUE(keptForm(ok)) << ok;
    EXPECT_FALSE(media.receive("", std::chrono::seconds(10)).empty()) << "no media from the service";

    const std::string held = reinvite(rig, peer, "optional", call, keyed(Key30, "sendonly", 2));
    EXPECT_EQ(0u, held.rfind("SIP/2.0 200", 0)) << held;
    EXPECT_TRUE(keptForm(held)) << held;
    EXPECT_NE(std::string::npos, body(held).find("a=recvonly")) << held;
    const std::string resumed = reinvite(rig, peer, "optional", call, keyed(OtherKey30, "sendrecv", 3));
    EXPECT_EQ(0u, resumed.rfind("SIP/2.0 200", 0)) << resumed;
    EXPECT_TRUE(keptForm(resumed)) << resumed;
    EXPECT_EQ(std::string::npos, body(resumed).find("a=recvonly")) << resumed;
    EXPECT_EQ(R"("accepted")", rig.service.get(call.id, "state"));

    if (!counterpath) {
        hangUp(rig, peer, "optional", call);
        EXPECT_EQ(0, rig.service.stop());
        return;
    }
    // Keys are required from the first offer on: a plain offer without
    // them, also as a hold, is refused and the call goes on.
    for (const char* direction : {"sendrecv", "sendonly"}) {
        SCOPED_TRACE(direction);
        const std::string clear = reinvite(rig, peer, "optional", call, plain(media.port, direction, 4));
        EXPECT_EQ(0u, clear.rfind("SIP/2.0 488", 0)) << clear;
        EXPECT_EQ(R"("accepted")", rig.service.get(call.id, "state"));
    }
    // A re-INVITE without an offer: the service offers RTP/AVP with keys,
    // and the ACK answers in that form, with two codecs; the re-INVITE of
    // the service's that locks the codec keeps the form too.
    ++call.cseq;
    peer.send(rig.servicePort, peer.invite(rig.servicePort, "optional", "", call.tag, call.cseq));
    std::string offered = peer.finalResponse("optional", call.cseq, std::chrono::seconds(5));
    EXPECT_EQ(0u, offered.rfind("SIP/2.0 200", 0)) << offered;
    EXPECT_TRUE(keptForm(offered)) << offered;
    peer.send(rig.servicePort, peer.invite(rig.servicePort, "optional", keyed(Key30, "sendrecv", 5), call.tag,
                                           call.cseq, "ACK"));
    const std::string lock = peer.request("optional", "INVITE", std::chrono::seconds(10));
    ASSERT_FALSE(lock.empty()) << "no re-INVITE locked the codec";
    EXPECT_TRUE(keptForm(lock)) << lock;
    peer.send(rig.servicePort, responseTo(peer, lock, keyed(Key30, "sendrecv", 6)));
    EXPECT_TRUE(peer.requestCame("optional", "ACK", std::chrono::seconds(5)));
    EXPECT_EQ(R"("accepted")", rig.service.get(call.id, "state"));
    const std::string again = reinvite(rig, peer, "optional", call, keyed(Key30, "sendonly", 7));
    EXPECT_EQ(0u, again.rfind("SIP/2.0 200", 0)) << again;
    EXPECT_TRUE(keptForm(again)) << again;

    // The same, with an ACK whose answer leaves the keys out: the call ends.
    ++call.cseq;
    peer.send(rig.servicePort, peer.invite(rig.servicePort, "optional", "", call.tag, call.cseq));
    offered = peer.finalResponse("optional", call.cseq, std::chrono::seconds(5));
    EXPECT_EQ(0u, offered.rfind("SIP/2.0 200", 0)) << offered;
    EXPECT_TRUE(keptForm(offered)) << offered;
    peer.send(rig.servicePort, peer.invite(rig.servicePort, "optional", plain(media.port, "sendrecv", 8), call.tag,
                                           call.cseq, "ACK"));
    EXPECT_TRUE(peer.requestCame("optional", "BYE", std::chrono::seconds(5)));
    EXPECT_TRUE(rig.service.inState(call.id, "finished"));
    EXPECT_EQ(R"("registered")", rig.service.get(rig.account, "state"));
    EXPECT_EQ(0, rig.service.stop());
}

// An answer to the call's own offer (in the ACK of its 200 to a re-INVITE
// without an offer) whose keys the call cannot use ends the call, as one
// that leaves them out ends: wrong tag, unknown suite, key too short; for a
// call with keys on RTP/SAVP and one with keys on RTP/AVP.
TEST(SrtpCall, AnAnswerWhoseKeysCannotBeUsedEndsTheCall) {
    const struct {
        const char* name;
        std::string line;
    } answers[] = {
        {"tag not offered", "9 AES_CM_128_HMAC_SHA1_80 inline:" + Key30},
        {"unknown suite", "1 AES_CM_999_HMAC_SHA1_80 inline:" + Key30},
        {"key too short", "1 AES_CM_128_HMAC_SHA1_80 inline:" + Key16},
    };
    for (const std::string profile : {"RTP/SAVP", "RTP/AVP"}) {
        for (const auto& a : answers) {
            SCOPED_TRACE(profile + ": " + a.name);
            Rig rig("counterpath", {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}});
            ASSERT_TRUE(rig.ready()) << rig.service.ready;
            RawSender peer(rig.registrarPort);
            Admission::Socket media;
            Call call = acceptedCall(rig, peer, "keys",
                                     mediaOffer(media.port, profile, crypto("1 AES_CM_128_HMAC_SHA1_80 inline:" + Key30)));
            ASSERT_FALSE(call.id.empty());
            ++call.cseq;
            peer.send(rig.servicePort, peer.invite(rig.servicePort, "keys", "", call.tag, call.cseq));
            const std::string offered = peer.finalResponse("keys", call.cseq, std::chrono::seconds(5));
            EXPECT_EQ(0u, offered.rfind("SIP/2.0 200", 0)) << offered;
            std::string answer = mediaOffer(media.port, profile, crypto(a.line), "sendrecv", 2);
            peer.send(rig.servicePort, peer.invite(rig.servicePort, "keys", answer, call.tag, call.cseq, "ACK"));
            EXPECT_TRUE(peer.requestCame("keys", "BYE", std::chrono::seconds(5)));
            EXPECT_TRUE(rig.service.inState(call.id, "finished"));
            EXPECT_EQ(0, rig.service.stop());
        }
    }
}
