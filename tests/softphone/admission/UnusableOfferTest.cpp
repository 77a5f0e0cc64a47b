// Offers naming media addresses a call cannot use, on both engines, in a
// world whose name server never answers and whose host name /etc/hosts does
// not hold: no name is looked up, the service answers every request within
// a second throughout, and the SIP helper lives on. An initial INVITE whose
// audio names a host, another family's address, a multicast group or a
// malformed "a=rtcp", or whose audio lists no codec the phone can use
// (telephone events, comfort noise or unknown payload types only), is
// answered 488 before the client hears of it; one whose audio is usable
// rings, whatever its video line names and whatever else it lists; a re-INVITE
// of the kind is answered 488 and the call goes on.
#include "W4AdmissionRig.h"
#include "W4SilentNameserver.h"

#include <gtest/gtest.h>

using Admission::RawSender;
using Admission::Rig;
using Clock = std::chrono::steady_clock;

namespace {

class UnusableOffer : public testing::TestWithParam<std::string> {};

// The host name of the silent world, which /etc/hosts does not hold.
const char* const UnknownHostName = "w4-host-nowhere";

// The service within a second, or a failure; the slowest answer is kept.
struct Timed {
    explicit Timed(Rig& rig) : rig(rig) {}
    void check(const std::string& where) {
        const auto asked = Clock::now();
        EXPECT_EQ(R"("1.4090.0")", rig.service.get("softphone", "version")) << where;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
        EXPECT_LT(took.count(), 1000) << where << ": the service stopped answering";
        slowest = std::max(slowest, took);
    }
    Rig& rig;
    std::chrono::milliseconds slowest{0};
};

struct OfferCase {
    const char* name;
    std::string body;
    bool rings;
};

// An offer whose one audio line lists the formats, with the attribute lines
// given (each ending with CRLF).
std::string formatsOffer(unsigned port, const std::string& formats, const std::string& attributes) {
    return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
           std::to_string(port) + " RTP/AVP " + formats + "\r\n" + attributes + "a=sendrecv\r\n";
}

std::vector<OfferCase> initialOffers(unsigned port) {
    using Admission::offer;
    const std::string events = "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n";
    const std::string unknown = "a=rtpmap:96 x-w4-unknown/8000\r\n";
    const std::string unknowns = unknown + "a=rtpmap:97 PCMU/16000\r\n";
    const std::string video = "m=video " + std::to_string(port + 2) +
                              " RTP/AVP 96\r\nc=IN IP4 video.example.test\r\na=rtpmap:96 H264/90000\r\n";
    return {
        {"session c= names a host", offer(port, "c=IN IP4 media.example.test"), false},
        {"media c= names a host", offer(port, "c=IN IP4 127.0.0.1", "c=IN IP4 media.example.test"), false},
        {"a=rtcp names a host", offer(port, "c=IN IP4 127.0.0.1", "", "a=rtcp:" + std::to_string(port + 1) +
                                                                         " IN IP4 rtcp.example.test\r\n"), false},
        {"IPv6 address", offer(port, "c=IN IP6 ::1"), false},
        {"IPv6 literal under IP4", offer(port, "c=IN IP4 ::1"), false},
        {"a=rtcp of IPv6", offer(port, "c=IN IP4 127.0.0.1", "", "a=rtcp:" + std::to_string(port + 1) +
                                                                    " IN IP6 ::1\r\n"), false},
        {"multicast group", offer(port, "c=IN IP4 239.1.2.3"), false},
        {"hold (0.0.0.0)", offer(port, "c=IN IP4 0.0.0.0"), true},
        {"usable audio, video line naming a host", offer(port) + video, true},
        {"a=rtcp with a literal", offer(port, "c=IN IP4 127.0.0.1", "", "a=rtcp:" + std::to_string(port + 1) +
                                                                          " IN IP4 127.0.0.1\r\n"), true},
        // Offers with no audio codec the phone can use.
        {"telephone-event only", formatsOffer(port, "101", events), false},
        {"unknown dynamic payload types", formatsOffer(port, "96 97", unknowns), false},
        {"comfort noise only", formatsOffer(port, "13 98", "a=rtpmap:98 CN/16000\r\n"), false},
        {"telephone-event and an unknown payload type", formatsOffer(port, "96 101", unknown + events), false},
        {"an unassigned static payload type", formatsOffer(port, "20 101", events), false},
        {"one usable codec among unusable ones", formatsOffer(port, "96 13 8 101", unknown + events), true},
    };
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Engines, UnusableOffer, testing::Values("pjsip", "counterpath"), Admission::engineName);

TEST_P(UnusableOffer, InitialOfferIsRefusedBeforeTheClientHearsAndNothingWaits) {
    if (!std::getenv(W4Test::SilentWorldVariable)) {
        W4Test::TempDir dir;
        EXPECT_TRUE(W4Test::passesInSilentWorld(dir, UnknownHostName));
        return;
    }
    W4Test::SilentNameserver nameserver;
    ASSERT_TRUE(nameserver.bound);
    // Started and registered with its own name unknown: nothing waits on it.
    const auto started = Clock::now();
    Rig rig(GetParam(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}});
    ASSERT_TRUE(rig.ready()) << rig.service.ready;
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    Timed timed(rig);
    RawSender registrar(rig.registrarPort);
    ASSERT_EQ(rig.registrarPort, registrar.port());

    unsigned n = 0;
    for (const OfferCase& c : initialOffers(40000)) {
        SCOPED_TRACE(c.name);
        const std::string id = "offer" + std::to_string(++n);
        const auto ringing = registrar.codes()[180];
        registrar.send(rig.servicePort, registrar.invite(rig.servicePort, id, c.body));
        const auto sent = Clock::now();
        if (!c.rings) {
            const std::string answer = registrar.finalResponse(id, 1, std::chrono::seconds(5));
            EXPECT_EQ(0u, answer.rfind("SIP/2.0 488", 0)) << answer;
            EXPECT_LT(Clock::now() - sent, std::chrono::seconds(1));
            EXPECT_EQ(ringing, registrar.codes()[180]);
            EXPECT_EQ("", rig.incomingCall(std::chrono::milliseconds(300)));
            registrar.send(rig.servicePort,
                           registrar.invite(rig.servicePort, id, "", RawSender::toTag(answer), 1, "ACK"));
        } else {
            const std::string call = rig.incomingCall();
            ASSERT_FALSE(call.empty());
            timed.check(c.name);
            EXPECT_EQ("true", rig.service.post(call, "decline"));
            const std::string answer = registrar.finalResponse(id, 1, std::chrono::seconds(5));
            EXPECT_EQ(0u, answer.rfind("SIP/2.0 603", 0)) << answer;
            registrar.send(rig.servicePort,
                           registrar.invite(rig.servicePort, id, "", RawSender::toTag(answer), 1, "ACK"));
        }
        timed.check(c.name);
    }
    EXPECT_LT(timed.slowest.count(), 1000);
    EXPECT_EQ(0, nameserver.queries()) << "a name of an offer was looked up";
    EXPECT_EQ(R"("registered")", rig.service.get(rig.account, "state"));
    EXPECT_EQ(0, rig.service.stop());
}

// In a call, re-INVITEs naming what the call cannot use are answered 488 at
// once and the call goes on; so is one that disables the call's audio line
// and moves the audio to a new one. An answer in the ACK naming a host ends
// its call without a lookup.
TEST_P(UnusableOffer, ReinvitesAreRefusedAndTheCallGoesOn) {
    if (!std::getenv(W4Test::SilentWorldVariable)) {
        W4Test::TempDir dir;
        EXPECT_TRUE(W4Test::passesInSilentWorld(dir, UnknownHostName));
        return;
    }
    W4Test::SilentNameserver nameserver;
    ASSERT_TRUE(nameserver.bound);
    Rig rig(GetParam(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}});
    ASSERT_TRUE(rig.ready()) << rig.service.ready;
    Timed timed(rig);
    RawSender registrar(rig.registrarPort);
    ASSERT_EQ(rig.registrarPort, registrar.port());

    using Admission::offer;
    registrar.send(rig.servicePort, registrar.invite(rig.servicePort, "call", offer(40000)));
    const std::string call = rig.incomingCall();
    ASSERT_FALSE(call.empty());
    EXPECT_EQ("true", rig.service.post(call, "accept"));
    const std::string ok = registrar.finalResponse("call", 1, std::chrono::seconds(5));
    ASSERT_EQ(0u, ok.rfind("SIP/2.0 200", 0)) << ok;
    const std::string tag = RawSender::toTag(ok);
    registrar.send(rig.servicePort, registrar.invite(rig.servicePort, "call", "", tag, 1, "ACK"));
    ASSERT_TRUE(rig.service.inState(call, "accepted"));

    const std::string twoAudioLines = "v=0\r\no=peer 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                      "m=audio 0 RTP/AVP 0\r\nm=audio 40010 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"c= names a host", offer(40000, "c=IN IP4 media.example.test")},
        {"a=rtcp names a host", offer(40000, "c=IN IP4 127.0.0.1", "", "a=rtcp:40001 IN IP4 rtcp.example.test\r\n")},
        {"IPv6 address", offer(40000, "c=IN IP6 ::1")},
        {"the audio moves to a second line", twoAudioLines},
        {"the call's audio disabled, without c=", "v=0\r\no=peer 1 3 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                                                   "m=audio 0 RTP/AVP 0\r\n"},
    };
    unsigned cseq = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++cseq;
        registrar.send(rig.servicePort, registrar.invite(rig.servicePort, "call", c.body, tag, cseq));
        const auto sent = Clock::now();
        const std::string answer = registrar.finalResponse("call", cseq, std::chrono::seconds(5));
        EXPECT_EQ(0u, answer.rfind("SIP/2.0 488", 0)) << answer;
        EXPECT_LT(Clock::now() - sent, std::chrono::seconds(1));
        registrar.send(rig.servicePort, registrar.invite(rig.servicePort, "call", "", tag, cseq, "ACK"));
        timed.check(c.name);
        EXPECT_EQ(R"("accepted")", rig.service.get(call, "state"));
    }
    // A usable re-INVITE is still taken.
    ++cseq;
    registrar.send(rig.servicePort, registrar.invite(rig.servicePort, "call", offer(40004), tag, cseq));
    const std::string taken = registrar.finalResponse("call", cseq, std::chrono::seconds(5));
    EXPECT_EQ(0u, taken.rfind("SIP/2.0 200", 0)) << taken;
    registrar.send(rig.servicePort, registrar.invite(rig.servicePort, "call", "", tag, cseq, "ACK"));
    // One whose usable audio line comes with a disabled line that has no
    // connection at either level, in a re-INVITE or an UPDATE, is refused
    // (pjmedia's negotiator takes no such offer) and the call goes on.
    const struct {
        const char* name;
        const char* method;
        std::string disabled;
    } disabledLines[] = {
        {"a second audio line", "INVITE", "m=audio 0 RTP/AVP 0\r\n"},
        {"a video line", "INVITE", "m=video 0 RTP/AVP 96\r\n"},
        {"a second audio line in an UPDATE", "UPDATE", "m=audio 0 RTP/AVP 0\r\n"},
    };
    unsigned version = 10;
    for (const auto& d : disabledLines) {
        SCOPED_TRACE(d.name);
        ++cseq;
        const std::string body = "v=0\r\no=peer 1 " + std::to_string(++version) +
                                 " IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 40004 RTP/AVP 0\r\n"
                                 "c=IN IP4 127.0.0.1\r\na=rtpmap:0 PCMU/8000\r\n" + d.disabled;
        registrar.send(rig.servicePort, registrar.invite(rig.servicePort, "call", body, tag, cseq, d.method));
        const std::string answer = registrar.finalResponse("call", cseq, std::chrono::seconds(5));
        EXPECT_TRUE(answer.rfind("SIP/2.0 4", 0) == 0 || answer.rfind("SIP/2.0 5", 0) == 0) << answer;
        if (std::string(d.method) == "INVITE")
            registrar.send(rig.servicePort, registrar.invite(rig.servicePort, "call", "", tag, cseq, "ACK"));
        EXPECT_EQ(R"("accepted")", rig.service.get(call, "state"));
    }
    EXPECT_EQ("true", rig.service.post(call, "hangup"));
    EXPECT_TRUE(registrar.requestCame("call", "BYE", std::chrono::seconds(5)));
    EXPECT_TRUE(rig.service.inState(call, "finished"));

    // An INVITE without an offer: the answer in the ACK names a host.
    registrar.send(rig.servicePort, registrar.invite(rig.servicePort, "late", ""));
    const std::string late = rig.incomingCall();
    ASSERT_FALSE(late.empty());
    EXPECT_EQ("true", rig.service.post(late, "accept"));
    const std::string lateOk = registrar.finalResponse("late", 1, std::chrono::seconds(5));
    ASSERT_EQ(0u, lateOk.rfind("SIP/2.0 200", 0)) << lateOk;
    const auto acked = Clock::now();
    registrar.send(rig.servicePort, registrar.invite(rig.servicePort, "late", offer(40000, "c=IN IP4 media.example.test"),
                                                     RawSender::toTag(lateOk), 1, "ACK"));
    timed.check("answer in the ACK");
    EXPECT_TRUE(registrar.requestCame("late", "BYE", std::chrono::seconds(5)));
    EXPECT_LT(Clock::now() - acked, std::chrono::seconds(2));
    EXPECT_TRUE(W4Test::waitFor([&] { return rig.service.get(late, "state") != R"("accepted")"; }));
    timed.check("after the call");

    EXPECT_LT(timed.slowest.count(), 1000);
    EXPECT_EQ(0, nameserver.queries()) << "a name of an offer was looked up";
    EXPECT_EQ(R"("registered")", rig.service.get(rig.account, "state"));
    EXPECT_EQ(0, rig.service.stop());
}

// An INVITE without an offer whose ACK brings no usable answer to the offer
// in the 2xx (no body, or a body that is no SDP): the call has no media, so
// it ends with a BYE rather than staying accepted in silence.
TEST_P(UnusableOffer, AnAckWithoutAnAnswerEndsTheCall) {
    Rig rig(GetParam(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}});
    ASSERT_TRUE(rig.ready()) << rig.service.ready;
    RawSender registrar(rig.registrarPort);
    ASSERT_EQ(rig.registrarPort, registrar.port());
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"no body", ""},
        {"a body that is no SDP", "v=0\r\nm=audio junk\r\n"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "late" + std::to_string(index++);
        registrar.send(rig.servicePort, registrar.invite(rig.servicePort, id, ""));
        const std::string call = rig.incomingCall();
        ASSERT_FALSE(call.empty());
        EXPECT_EQ("true", rig.service.post(call, "accept"));
        const std::string ok = registrar.finalResponse(id, 1, std::chrono::seconds(5));
        ASSERT_EQ(0u, ok.rfind("SIP/2.0 200", 0)) << ok;
        registrar.send(rig.servicePort, registrar.invite(rig.servicePort, id, c.body, RawSender::toTag(ok), 1, "ACK"));
        EXPECT_TRUE(registrar.requestCame(id, "BYE", std::chrono::seconds(5)));
        EXPECT_TRUE(rig.service.inState(call, "finished"));
    }
    EXPECT_EQ(R"("registered")", rig.service.get(rig.account, "state"));
}

// The answer to a call the client placed names a host (in a 183 with early
// media, or in the 200): no lookup, the service answers within a second,
// and the call ends (CANCEL, or ACK then BYE) with the unusable answer's
// error (state "missed" or "finished", as for a callee's own end). The engine "pjsip" only: the counterpath engine places no calls.
TEST(UnusableAnswer, EndsTheCallWithoutALookup) {
    if (!std::getenv(W4Test::SilentWorldVariable)) {
        W4Test::TempDir dir;
        EXPECT_TRUE(W4Test::passesInSilentWorld(dir, UnknownHostName));
        return;
    }
    W4Test::SilentNameserver nameserver;
    ASSERT_TRUE(nameserver.bound);
    Rig rig("pjsip", {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}});
    ASSERT_TRUE(rig.ready()) << rig.service.ready;
    Timed timed(rig);
    const struct {
        const char* name;
        int code;
        const char* end;
    } cases[] = {{"early media (183)", 183, "CANCEL "}, {"answer (200)", 200, "BYE "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Admission::Socket callee;
        ASSERT_NE(0u, callee.port);
        const std::string call = W4Test::FakeEngineService::unquoted(rig.service.post(
            rig.account, "dial", R"({"username":"bob","domain":"127.0.0.1:)" + std::to_string(callee.port) + "\"}"));
        ASSERT_NE("null", call);
        const std::string invite = callee.receive("INVITE sip:", std::chrono::seconds(10));
        ASSERT_FALSE(invite.empty());
        std::smatch via;
        ASSERT_TRUE(std::regex_search(invite, via, std::regex(R"(Via: SIP/2.0/UDP 127\.0\.0\.1:(\d+))"))) << invite;
        const unsigned servicePort = std::stoul(via[1]);
        std::string toLine = Admission::copied(invite, "To");
        toLine.insert(toLine.size() - 2, ";tag=callee");
        const std::string body = Admission::offer(40000, "c=IN IP4 media.example.test");
        const auto answered = Clock::now();
        callee.send(servicePort, "SIP/2.0 " + std::to_string(c.code) + (c.code == 200 ? " OK" : " Session Progress") +
                                     "\r\n" + Admission::copied(invite, "Via") + Admission::copied(invite, "From") +
                                     toLine + Admission::copied(invite, "Call-ID") + Admission::copied(invite, "CSeq") +
                                     "Contact: <sip:bob@127.0.0.1:" + std::to_string(callee.port) +
                                     ">\r\nContent-Type: application/sdp\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
        timed.check(c.name);
        const std::string end = callee.receive(c.end, std::chrono::seconds(5));
        EXPECT_FALSE(end.empty());
        EXPECT_LT(Clock::now() - answered, std::chrono::seconds(2));
        // The end is answered, and a cancelled INVITE with 487.
        const std::string heads = Admission::copied(end, "Via") + Admission::copied(end, "From") +
                                  Admission::copied(end, "To") + Admission::copied(end, "Call-ID") +
                                  Admission::copied(end, "CSeq") + "Content-Length: 0\r\n\r\n";
        callee.send(servicePort, "SIP/2.0 200 OK\r\n" + heads);
        if (c.code != 200)
            callee.send(servicePort, "SIP/2.0 487 Request Terminated\r\n" + Admission::copied(invite, "Via") +
                                         Admission::copied(invite, "From") + toLine +
                                         Admission::copied(invite, "Call-ID") + Admission::copied(invite, "CSeq") +
                                         "Content-Length: 0\r\n\r\n");
        // A 200 connects the call for an instant before it ends: wait for the end.
        EXPECT_TRUE(W4Test::waitFor([&] {
            const std::string state = rig.service.get(call, "state");
            return state == R"("missed")" || state == R"("finished")";
        })) << rig.service.get(call, "state");
        EXPECT_NE(std::string::npos, rig.service.get(call, "error").find("the answer names a media address"))
            << rig.service.get(call, "error");
        timed.check(c.name);
    }
    EXPECT_LT(timed.slowest.count(), 1000);
    EXPECT_EQ(0, nameserver.queries()) << "a name of an answer was looked up";
    EXPECT_EQ(0, rig.service.stop());
}

namespace {

// An offer of the audio lines given, each a "m=" line with its attributes
// (each line ending with CRLF).
std::string linesOffer(const std::string& lines) {
    return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + lines;
}

// The same without the session's connection line.
std::string noSessionConnection(const std::string& lines) {
    return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + lines;
}

struct AnswerCase {
    const char* name;
    std::string body;
    bool answerable;
};

std::vector<AnswerCase> answerCases(unsigned port) {
    const std::string first = "m=audio " + std::to_string(port);
    const std::string second = "m=audio " + std::to_string(port + 2);
    const std::string events = "a=rtpmap:101 telephone-event/8000\r\n";
    const std::string crypto = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVzcyAoZ\r\n";
    return {
        // pjsua gives the call the first of equally good audio lines, and
        // answers every other one disabled.
        {"the codec only in a second audio line", linesOffer(first + " RTP/AVP 101\r\n" + events + second +
                                                             " RTP/AVP 0\r\n"), false},
        {"a disabled first line, the codec in the second", linesOffer("m=audio 0 RTP/AVP 101\r\n" + events + second +
                                                                      " RTP/AVP 0\r\n"), true},
        // An account without SRTP takes the plain line, an account with
        // optional SRTP the SRTP one (refused for lack of secure signalling).
        {"the codec only in an SRTP line", linesOffer(first + " RTP/SAVP 0\r\n" + crypto + second + " RTP/AVP 101\r\n" +
                                                      events), false},
        // pjmedia matches a dynamic type by its rtpmap, against static codecs too.
        {"PCMU under a dynamic type", linesOffer(first + " RTP/AVP 97 101\r\na=rtpmap:97 PCMU/8000\r\n" + events), true},
        {"pcmu, lower case, under a dynamic type", linesOffer(first + " RTP/AVP 97\r\na=rtpmap:97 pcmu/8000\r\n"), true},
        {"PCMU at 16000 under a dynamic type", linesOffer(first + " RTP/AVP 97\r\na=rtpmap:97 PCMU/16000\r\n"), false},
        {"telephone-event at 48000 only", linesOffer(first + " RTP/AVP 101\r\na=rtpmap:101 telephone-event/48000\r\n"),
         false},
        {"a static type without rtpmap", linesOffer(first + " RTP/AVP 8\r\n"), true},
        // A disabled line without a connection at either level: pjmedia's
        // negotiator takes no such initial offer.
        {"a disabled first line without c=, the codec in the second",
         noSessionConnection("m=audio 0 RTP/AVP 0\r\n" + second + " RTP/AVP 0\r\nc=IN IP4 127.0.0.1\r\n"), false},
        {"the one audio line disabled, without c=", noSessionConnection("m=audio 0 RTP/AVP 0\r\n"), false},
    };
}

} // namespace

// Whatever shape its audio lines take, an initial offer either is refused
// before it rings, or rings and the client's accept answers it 200: never a
// call that rings and then cannot be answered.
TEST_P(UnusableOffer, AnOfferThatRingsCanBeAnswered) {
    Rig rig(GetParam(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}});
    ASSERT_TRUE(rig.ready()) << rig.service.ready;
    RawSender registrar(rig.registrarPort);
    ASSERT_EQ(rig.registrarPort, registrar.port());
    unsigned n = 0;
    for (const AnswerCase& c : answerCases(40000)) {
        SCOPED_TRACE(c.name);
        const std::string id = "answer" + std::to_string(++n);
        registrar.send(rig.servicePort, registrar.invite(rig.servicePort, id, c.body));
        std::string answer;
        if (c.answerable) {
            const std::string call = rig.incomingCall();
            ASSERT_FALSE(call.empty()) << "it did not ring";
            EXPECT_EQ("true", rig.service.post(call, "accept"));
            answer = registrar.finalResponse(id, 1, std::chrono::seconds(5));
            EXPECT_EQ(0u, answer.rfind("SIP/2.0 200", 0)) << answer;
            registrar.send(rig.servicePort,
                           registrar.invite(rig.servicePort, id, "", RawSender::toTag(answer), 1, "ACK"));
            EXPECT_TRUE(rig.service.inState(call, "accepted"));
            EXPECT_EQ("true", rig.service.post(call, "hangup"));
            // The BYE is answered, so that the call's slot is free at once.
            const std::string bye = registrar.request(id, "BYE", std::chrono::seconds(5));
            EXPECT_FALSE(bye.empty());
            using Admission::copied;
            registrar.send(rig.servicePort, "SIP/2.0 200 OK\r\n" + copied(bye, "Via") + copied(bye, "From") +
                                                copied(bye, "To") + copied(bye, "Call-ID") + copied(bye, "CSeq") +
                                                "Content-Length: 0\r\n\r\n");
        } else {
            answer = registrar.finalResponse(id, 1, std::chrono::seconds(5));
            EXPECT_TRUE(answer.rfind("SIP/2.0 488", 0) == 0 || answer.rfind("SIP/2.0 406", 0) == 0) << answer;
            EXPECT_EQ("", rig.incomingCall(std::chrono::milliseconds(300))) << "it rang";
            registrar.send(rig.servicePort,
                           registrar.invite(rig.servicePort, id, "", RawSender::toTag(answer), 1, "ACK"));
        }
    }
    EXPECT_EQ(R"("registered")", rig.service.get(rig.account, "state"));
    EXPECT_EQ(0, rig.service.stop());
}
