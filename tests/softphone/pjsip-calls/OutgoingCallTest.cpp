// Outgoing calls of the engine "pjsip" over the service's pipes, to a sipp
// UAS on loopback: the call's states for each answer of the callee, and the
// hang-ups of either side.
#include "W4CallServiceFixture.h"
#include "W4RawSipPeer.h"
#include "W4BaresipPeer.h"
#include "W4RtpCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::SippPeer;
using W4Test::SippRun;
using W4Test::TempDir;

namespace {

struct Case {
    const char* name;
    const char* scenario;
    const char* reply;                 // uas-refuse
    bool clientHangsUp;                // the client ends the answered call
    std::vector<std::string> states;   // the call's "stateChanged" events
};

} // namespace

TEST(OutgoingCall, StatesForEachAnswerOfTheCallee) {
    const Case cases[] = {
        {"180, 183, 200", "uas-ring-answer.xml", "", true, {"ringing", "accepted", "finished"}},
        {"200 without 180", "uas-answer.xml", "", true, {"accepted", "finished"}},
        {"404", "uas-refuse.xml", "404 Not Found", false, {"failed"}},
        // Refused before it rang: a ringing outgoing call that ends ends as
        // the call entity decides.
        {"486", "uas-refuse.xml", "486 Busy Here", false, {"finished"}},
        {"remote BYE", "uas-answer-bye.xml", "", false, {"ringing", "accepted", "finished"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SippPeer registrar(dir.str(), "registrar");
        ASSERT_TRUE(W4Test::startRegistrar(registrar));
        SippPeer callee(dir.str(), "uas");
        SippRun run;
        run.scenario = c.scenario;
        run.values["REPLY"] = c.reply;
        run.pauseMs = 200;
        ASSERT_TRUE(callee.start(run));

        CallService service;
        const std::string phone = service.phone();
        const std::string account = service.registeredAccount(phone, "alice", registrar.address());
        ASSERT_FALSE(account.empty()) << service.logText();
        const std::string call = FakeEngineService::unquoted(service.post(
            account, "dial", R"({"username":"svc","domain":")" + callee.address() + "\"}"));
        ASSERT_EQ(0u, call.rfind("call-", 0)) << call;

        auto inState = [&](const std::string& state) {
            return W4Test::waitFor([&] { return service.get(call, "state") == "\"" + state + "\""; },
                                   std::chrono::seconds(20));
        };
        ASSERT_TRUE(inState(c.clientHangsUp ? "accepted" : c.states.back())) << callee.log();
        if (c.clientHangsUp) {
            EXPECT_EQ("true", service.post(call, "hangup"));
            EXPECT_TRUE(inState("finished"));
        }
        EXPECT_EQ(0, callee.wait()) << callee.log();
        EXPECT_EQ(c.states, service.statesOf(call));
        EXPECT_EQ(c.clientHangsUp ? 1u : 0u, callee.receivedCount("BYE ")) << callee.messages();
        EXPECT_EQ(0, service.stop());
    }
}

TEST(OutgoingCall, DigitsReachTheCalleeAsTelephoneEvents) {
    TempDir dir;
    SippPeer registrar(dir.str(), "registrar");
    ASSERT_TRUE(W4Test::startRegistrar(registrar));
    // The callee's SDP points its audio at the capture.
    W4Test::RtpCapture capture;
    SippPeer callee(dir.str(), "uas");
    SippRun run;
    run.scenario = "uas-answer.xml";
    run.values["RTP_PORT"] = std::to_string(capture.port());
    ASSERT_TRUE(callee.start(run));

    CallService service;
    const std::string account = service.registeredAccount(service.phone(), "alice", registrar.address());
    ASSERT_FALSE(account.empty());
    const std::string call = FakeEngineService::unquoted(
        service.post(account, "dial", R"({"username":"svc","domain":")" + callee.address() + "\"}"));
    ASSERT_TRUE(W4Test::waitFor([&] { return service.get(call, "state") == R"("accepted")"; }));
    ASSERT_TRUE(W4Test::waitFor([&] { return !capture.packets().empty(); }));

    EXPECT_EQ("true", service.post(call, "dtmf", R"("123#")"));
    EXPECT_TRUE(W4Test::waitFor([&] { return capture.telephoneEvents() == "123#"; }, std::chrono::seconds(5)))
        << capture.telephoneEvents();
    // Not a digit: refused before the engine. More digits than the stream and
    // the local tone queue take: refused by the stream, and the service lives on.
    EXPECT_EQ("false", service.post(call, "dtmf", R"("12x")"));
    EXPECT_EQ("false", service.post(call, "dtmf", R"("1234567890123456789012345678901234567890")"));
    EXPECT_EQ(R"("accepted")", service.get(call, "state"));
    EXPECT_EQ("true", service.post(call, "hangup"));
    EXPECT_EQ(0, callee.wait()) << callee.log();
    EXPECT_EQ("123#", capture.telephoneEvents());
    EXPECT_EQ(0, service.stop());
}

// The callee answers with two codecs, so the engine locks one with a
// re-INVITE, which the callee answers slowly: digits sent meanwhile are not
// lost with the audio stream that the re-INVITE's answer replaces.
TEST(OutgoingCall, DigitsSentWhileTheCodecIsLockedArrive) {
    TempDir dir;
    SippPeer registrar(dir.str(), "registrar");
    ASSERT_TRUE(W4Test::startRegistrar(registrar));
    W4Test::RtpCapture capture;
    SippPeer callee(dir.str(), "uas");
    SippRun run;
    run.scenario = "uas-answer-lock.xml";
    run.values["RTP_PORT"] = std::to_string(capture.port());
    run.values["LOCK_PAUSE_MS"] = "700";
    ASSERT_TRUE(callee.start(run));

    CallService service;
    const std::string account = service.registeredAccount(service.phone(), "alice", registrar.address());
    ASSERT_FALSE(account.empty());
    const std::string call = FakeEngineService::unquoted(
        service.post(account, "dial", R"({"username":"svc","domain":")" + callee.address() + "\"}"));
    ASSERT_TRUE(W4Test::waitFor([&] { return service.get(call, "state") == R"("accepted")"; }));
    EXPECT_EQ("true", service.post(call, "dtmf", R"("123#")"));
    EXPECT_TRUE(W4Test::waitFor([&] { return capture.telephoneEvents() == "123#"; }, std::chrono::seconds(5)))
        << capture.telephoneEvents();
    // The lock was done by a re-INVITE (which pjsua may have sent again
    // while the callee paused).
    EXPECT_GE(callee.receivedCount("INVITE sip:"), 2u);
    EXPECT_EQ("true", service.post(call, "hangup"));
    EXPECT_EQ(0, callee.wait()) << callee.log();
    EXPECT_EQ(0, service.stop());
}

// Digits held while the codec is being locked count against the audio
// stream's queue of 32: a total that reaches it is refused, as the stream
// itself would; digits still held when the call ends are logged as dropped.
TEST(OutgoingCall, DigitsHeldWhileTheCodecIsLockedAreBounded) {
    TempDir dir;
    SippPeer registrar(dir.str(), "registrar");
    ASSERT_TRUE(W4Test::startRegistrar(registrar));
    W4Test::RtpCapture capture;
    SippPeer callee(dir.str(), "uas");
    SippRun run;
    run.scenario = "uas-answer-lock.xml";
    run.values["RTP_PORT"] = std::to_string(capture.port());
    run.values["LOCK_PAUSE_MS"] = "4000";
    ASSERT_TRUE(callee.start(run));

    CallService service;
    const std::string account = service.registeredAccount(service.phone(), "alice", registrar.address());
    ASSERT_FALSE(account.empty());
    const std::string call = FakeEngineService::unquoted(
        service.post(account, "dial", R"({"username":"svc","domain":")" + callee.address() + "\"}"));
    ASSERT_TRUE(W4Test::waitFor([&] { return service.get(call, "state") == R"("accepted")"; }));
    // The re-INVITE that locks the codec is out and unanswered.
    ASSERT_TRUE(W4Test::waitFor([&] { return callee.receivedCount("INVITE sip:") >= 2; }, std::chrono::seconds(5)));
    EXPECT_EQ("true", service.post(call, "dtmf", R"("0123456789012345")"));
    EXPECT_EQ("true", service.post(call, "dtmf", R"("0123456789")"));
    EXPECT_EQ("false", service.post(call, "dtmf", R"("012345")")); // 26 + 6 reaches 32
    EXPECT_EQ("true", service.post(call, "dtmf", R"("#")"));
    EXPECT_EQ("true", service.post(call, "hangup"));
    EXPECT_TRUE(W4Test::waitFor(
        [&] {
            return service.logText().find("the digits that waited for its media are dropped: 01234567890123450123456789#") !=
                   std::string::npos;
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(0, service.stop());
}

// The callee answers 200 with an SDP answer that refuses the audio
// (m=audio 0): the call cannot go on and ends, and the ACK of the 200 goes
// out before the BYE.
TEST(OutgoingCall, AnAnswerWithoutAudioIsAcknowledgedBeforeTheBye) {
    TempDir dir;
    SippPeer registrar(dir.str(), "registrar");
    ASSERT_TRUE(W4Test::startRegistrar(registrar));
    W4Test::RawSipPeer callee;
    ASSERT_TRUE(callee.bound());
    CallService service;
    const std::string account = service.registeredAccount(service.phone(), "alice", registrar.address());
    ASSERT_FALSE(account.empty());
    const std::string call = FakeEngineService::unquoted(
        service.post(account, "dial", R"({"username":"bob","domain":")" + callee.address() + "\"}"));
    ASSERT_EQ(0u, call.rfind("call-", 0)) << call;
    W4Test::SipMessage invite;
    ASSERT_TRUE(callee.waitFor(invite, std::chrono::seconds(10),
                               [](const W4Test::SipMessage& m) { return m.method() == "INVITE"; }));
    std::string answer = "SIP/2.0 200 OK\n";
    for (const char* name : {"Via", "From", "Call-ID", "CSeq"})
        answer += std::string(name) + ": " + invite.header(name) + "\n";
    answer += "To: " + invite.header("To") + ";tag=callee-1\nContact: <sip:bob@" + callee.address() +
              ">\nContent-Type: application/sdp\nContent-Length: @\n\n"
              "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 0 RTP/AVP 0\n";
    ASSERT_TRUE(callee.send(invite.fromPort, answer));
    W4Test::SipMessage bye;
    ASSERT_TRUE(callee.waitFor(bye, std::chrono::seconds(5),
                               [](const W4Test::SipMessage& m) { return m.method() == "BYE"; }));
    callee.send(invite.fromPort, "SIP/2.0 200 OK\nVia: " + bye.header("Via") + "\nFrom: " + bye.header("From") +
                                     "\nTo: " + bye.header("To") + "\nCall-ID: " + bye.header("Call-ID") +
                                     "\nCSeq: " + bye.header("CSeq") + "\nContent-Length: 0\n\n");
    W4Test::SipMessage later; // an ACK that came after the BYE
    while (callee.receive(later, std::chrono::milliseconds(500))) {
    }
    std::vector<std::string> order;
    for (const W4Test::SipMessage& m : callee.all)
        if (m.method() == "ACK" || m.method() == "BYE")
            order.push_back(m.method());
    EXPECT_EQ((std::vector<std::string>{"ACK", "BYE"}), order);
    EXPECT_TRUE(service.inState(call, "finished"));
    const std::vector<std::string> states = service.statesOf(call);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ("finished", states.back());
    EXPECT_EQ(0, service.stop());
}

// Accounts without an RTP range: their calls at the same time each take
// ports of their own, and the media-transport hook leaves pjsua's transports
// alone.
TEST(OutgoingCall, CallsWithoutAnRtpRangeTakePortsOfTheirOwn) {
    TempDir dir;
    SippPeer registrar(dir.str(), "registrar");
    ASSERT_TRUE(W4Test::startRegistrar(registrar));
    CallService service;
    const std::string phone = service.phone();
    std::vector<std::unique_ptr<SippPeer>> callees;
    std::vector<std::string> calls;
    for (const char* user : {"alice", "bob"}) {
        callees.emplace_back(new SippPeer(dir.str(), std::string("uas-") + user));
        SippRun run;
        run.scenario = "uas-answer.xml";
        ASSERT_TRUE(callees.back()->start(run));
        const std::string account = service.registeredAccount(phone, user, registrar.address());
        ASSERT_FALSE(account.empty());
        calls.push_back(FakeEngineService::unquoted(
            service.post(account, "dial", R"({"username":"svc","domain":")" + callees.back()->address() + "\"}")));
    }
    std::set<std::string> ports;
    for (size_t i = 0; i < calls.size(); ++i) {
        ASSERT_TRUE(service.inState(calls[i], "accepted"));
        std::smatch media;
        const std::string offer = callees[i]->firstReceived("INVITE ");
        ASSERT_TRUE(std::regex_search(offer, media, std::regex(R"(m=audio (\d+) )"))) << offer;
        ports.insert(media[1]);
    }
    EXPECT_EQ(2u, ports.size());
    const std::string log = service.logText();
    EXPECT_EQ(std::string::npos, log.find("Unable to find appropriate RTP/RTCP ports combination"));
    // The hook's lines (pjsua writes "reachable" lines of its own).
    EXPECT_EQ(std::string::npos, log.find("w4medtrsp"));
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ("true", service.post(calls[i], "hangup"));
        EXPECT_EQ(0, callees[i]->wait()) << callees[i]->log();
    }
    EXPECT_EQ(0, service.stop());
}

TEST(OutgoingCall, BaresipHearsTheDigits) {
    TempDir dir;
    SippPeer registrar(dir.str(), "registrar");
    ASSERT_TRUE(W4Test::startRegistrar(registrar));
    W4Test::BaresipPeer callee(dir.str(), "callee");
    ASSERT_TRUE(callee.start(W4Test::BaresipOptions()));

    CallService service;
    const std::string account = service.registeredAccount(service.phone(), "alice", registrar.address());
    ASSERT_FALSE(account.empty());
    const std::string call = FakeEngineService::unquoted(service.post(
        account, "dial", R"({"username":"peer","domain":"127.0.0.1:)" + std::to_string(callee.sipPort()) + "\"}"));
    ASSERT_TRUE(W4Test::waitFor([&] { return service.get(call, "state") == R"("accepted")"; })) << callee.log();
    ASSERT_TRUE(callee.waitEvent("CALL_ESTABLISHED").event);
    EXPECT_EQ("true", service.post(call, "dtmf", R"("123#")"));
    std::string digits;
    for (int i = 0; i < 4; ++i)
        digits += callee.waitEvent("CALL_DTMF_START", std::chrono::seconds(5)).param;
    EXPECT_EQ("123#", digits);
    EXPECT_EQ("true", service.post(call, "hangup"));
    EXPECT_TRUE(callee.waitEvent("CALL_CLOSED").event);
    EXPECT_EQ(0, service.stop());
}

// Calls placed one right after the other: every call's media sockets are
// released by pjlib only a moment after the call ends, and a small socket
// table ran out after some fifteen calls.
TEST(OutgoingCall, ManyCallsBackToBack) {
    constexpr unsigned Calls = 40;
    TempDir dir;
    SippPeer registrar(dir.str(), "registrar");
    ASSERT_TRUE(W4Test::startRegistrar(registrar));
    SippPeer callee(dir.str(), "uas");
    SippRun run;
    run.scenario = "uas-answer.xml";
    run.calls = Calls;
    run.timeoutSeconds = 120;
    ASSERT_TRUE(callee.start(run));

    CallService service;
    const std::string account = service.registeredAccount(service.phone(), "alice", registrar.address());
    ASSERT_FALSE(account.empty()) << service.logText();
    for (unsigned i = 0; i < Calls; ++i) {
        SCOPED_TRACE("call " + std::to_string(i + 1));
        const std::string call = FakeEngineService::unquoted(service.post(
            account, "dial", R"({"username":"svc","domain":")" + callee.address() + "\"}"));
        ASSERT_EQ(0u, call.rfind("call-", 0)) << call << "\n" << service.logText();
        auto inState = [&](const std::string& state) {
            return W4Test::waitFor([&] { return service.get(call, "state") == "\"" + state + "\""; },
                                   std::chrono::seconds(20));
        };
        ASSERT_TRUE(inState("accepted")) << service.get(call, "state") << "\n" << callee.log();
        EXPECT_EQ("true", service.post(call, "hangup"));
        ASSERT_TRUE(inState("finished")) << service.get(call, "state");
    }
    EXPECT_EQ(0, callee.wait()) << callee.log();
    EXPECT_EQ(0, service.stop());
}
