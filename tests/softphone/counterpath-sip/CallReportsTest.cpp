// What the client is told of its calls, the same on the engines "pjsip" and
// "counterpath", over the service's pipes with a raw caller behind kamailio:
// a call's end reaches the client before its account's end when the service
// stops or the client's heartbeat lapses; a "dtmf" answer tells whether its
// digits are sent; a user name too long for a REGISTER fails with an error;
// the caller keeps its display name; a codec's priority is set by the name
// either engine lists, and any other name is refused and changes nothing.

#include "W4CpRawCaller.h"
#include "W4RtpCapture.h"

#include <csignal>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

using namespace CounterPathSip;

namespace {

// The index of the first frame holding the text, or -1.
int indexOf(const std::vector<std::string>& frames, const std::string& text) {
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].find(text) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

std::string stateEvent(const std::string& object, const std::string& state) {
    return R"({"event":{"data":[")" + state + R"("],"name":"stateChanged","objectId":")" + object + R"("}})";
}

// The frames the service writes until its output ends (or 30 s pass).
std::vector<std::string> framesUntilTheEnd(CallService& service) {
    std::vector<std::string> frames = service.events;
    service.events.clear();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        const auto frame = service.client.receive(std::chrono::seconds(5));
        if (!frame) {
            if (service.client.wait(std::chrono::milliseconds(0)) != -1)
                break;
            continue;
        }
        frames.push_back(*frame);
    }
    return frames;
}

// Where the call is when the service ends it.
enum class CallAt { Ringing, Unacknowledged, Accepted };
enum class Stop { ClosedInput, Term };

class ServiceStop : public testing::TestWithParam<std::tuple<std::string, CallAt, Stop>> {};

std::string stopCaseName(const testing::TestParamInfo<std::tuple<std::string, CallAt, Stop>>& info) {
    const CallAt at = std::get<1>(info.param);
    return std::get<0>(info.param) +
           (at == CallAt::Ringing ? "Ringing" : at == CallAt::Unacknowledged ? "Unacknowledged" : "Accepted") +
           (std::get<2>(info.param) == Stop::Term ? "Term" : "ClosedInput");
}

INSTANTIATE_TEST_SUITE_P(EnginesCallsAndStops, ServiceStop,
                         testing::Combine(testing::Values("pjsip", "counterpath"),
                                          testing::Values(CallAt::Ringing, CallAt::Unacknowledged, CallAt::Accepted),
                                          testing::Values(Stop::ClosedInput, Stop::Term)),
                         stopCaseName);

class CallReports : public testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(BothEngines, CallReports, testing::Values("pjsip", "counterpath"));

} // namespace

// The service stops with a call ringing, answered but not acknowledged, or
// up: the client hears the call "finished" before its account's
// "unregistered", and the caller gets its 603 or BYE.
TEST_P(ServiceStop, TheCallsEndReachesTheClientBeforeItsAccounts) {
    const std::string engine = std::get<0>(GetParam());
    const CallAt at = std::get<1>(GetParam());
    Rig rig({}, engine);
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty()) << rig.service.logText();
    Dialog dialog;
    ASSERT_TRUE(rig.call(dialog, at == CallAt::Accepted)) << rig.service.logText();
    if (at == CallAt::Unacknowledged) {
        ASSERT_EQ("true", rig.service.post(dialog.call, "accept"));
        ASSERT_EQ(200, RawPeer::code(rig.peer.finalResponse(1, "INVITE"))) << rig.service.logText();
    }

    if (std::get<2>(GetParam()) == Stop::Term)
        ::kill(rig.service.client.pid(), SIGTERM);
    else
        rig.service.client.closeInput();
    const std::vector<std::string> frames = framesUntilTheEnd(rig.service);
    EXPECT_EQ(0, rig.service.client.wait(std::chrono::seconds(10))) << rig.service.logText();
    const int finished = indexOf(frames, stateEvent(dialog.call, "finished"));
    const int unregistered = indexOf(frames, stateEvent(rig.account, "unregistered"));
    EXPECT_NE(-1, finished) << testing::PrintToString(frames);
    EXPECT_LT(finished, unregistered) << testing::PrintToString(frames);
    if (at == CallAt::Ringing)
        EXPECT_EQ(603, RawPeer::code(rig.peer.finalResponse(1, "INVITE", std::chrono::seconds(10))));
    else
        EXPECT_TRUE(rig.peer.waitRequest("BYE", std::chrono::seconds(10))) << rig.kamailio.log();
}

// The client's heartbeat lapses while a call is answered or ringing: the
// call ends at the check that drops the account, and the client hears of
// it first.
TEST_P(CallReports, AHeartbeatLapseEndsTheCallAtTheCheckThatDropsTheAccount) {
    for (const bool accept : {true, false}) {
        const std::string name = accept ? "an answered call" : "a ringing call";
        Rig rig({{"W4_TEST_HEARTBEAT_MS", "3000"}}, GetParam());
        ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
        ASSERT_FALSE(rig.account.empty());
        ASSERT_EQ("true", rig.service.post(rig.account, "heartbeat")) << name;
        Dialog dialog;
        ASSERT_TRUE(rig.call(dialog, accept)) << name;
        ASSERT_EQ("true", rig.service.post(rig.account, "heartbeat")) << name;
        ASSERT_TRUE(rig.service.waitState(rig.account, "unregistered")) << name;
        // The account's end has come: the call's came before it.
        EXPECT_NE(-1, indexOf(rig.service.events, stateEvent(dialog.call, "finished")))
            << name << ": " << testing::PrintToString(rig.service.events);
        EXPECT_EQ(R"("finished")", rig.service.get(dialog.call, "state")) << name;
        if (accept)
            EXPECT_TRUE(rig.peer.waitRequest("BYE", std::chrono::seconds(10))) << name;
        else
            EXPECT_EQ(603, RawPeer::code(rig.peer.finalResponse(1, "INVITE", std::chrono::seconds(10)))) << name;
        EXPECT_EQ(0, rig.service.stop()) << name;
    }
}

// "dtmf" answers true only for digits that are all sent: a text longer
// than the media stack queues is refused whole, and the digits of the
// requests answered true, and only those, reach the caller, in order.
TEST_P(CallReports, TheDtmfAnswerTellsWhetherTheDigitsAreSent) {
    Rig rig({}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    W4Test::RtpCapture capture;
    ASSERT_NE(0u, capture.port());
    Dialog dialog;
    rig.offer(dialog, "v=0\r\no=raw 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                          std::to_string(capture.port()) +
                          " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n");
    dialog.call = rig.service.incomingCall(rig.account);
    ASSERT_FALSE(dialog.call.empty());
    ASSERT_EQ("true", rig.service.post(dialog.call, "accept"));
    const std::string ok = rig.peer.finalResponse(1, "INVITE");
    ASSERT_EQ(200, RawPeer::code(ok));
    rig.acknowledge(dialog, ok);
    ASSERT_TRUE(rig.service.inState(dialog.call, "accepted"));

    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += "0123456789*#"[i % 12];
    EXPECT_EQ("false", rig.service.post(dialog.call, "dtmf", "\"" + hundred + "\""));
    EXPECT_EQ(R"({"details":"at most 31 DTMF digits are sent at a time","what":"Failure"})",
              rig.service.get(dialog.call, "error"));
    EXPECT_EQ("false", rig.service.post(dialog.call, "dtmf", "\"" + hundred.substr(0, 32) + "\""));
    // A full request, then one more at once: the second is sent after the
    // first, or refused, as its answer says.
    std::string expected;
    for (const std::string& digits : {hundred.substr(0, 31), std::string("#*9876")})
        if (rig.service.post(dialog.call, "dtmf", "\"" + digits + "\"") == "true")
            expected += digits;
    EXPECT_GE(expected.size(), 31u);
    EXPECT_TRUE(W4Test::waitFor([&] { return capture.telephoneEvents() == expected; }, std::chrono::seconds(40)))
        << "sent: " << capture.telephoneEvents() << "\nasked: " << expected;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(expected, capture.telephoneEvents());
    EXPECT_EQ("true", rig.service.post(dialog.call, "hangup"));
    EXPECT_EQ(0, rig.service.stop());
}

// Requests of 31 digits in a row, far more than can wait to be sent: each
// answers true with its digits queued, or false with why and nothing of it
// queued; the digits answered true never pass what the engine keeps waiting
// (31 on pjsip, 1024 on counterpath). A stop with the queue full still ends
// the call: the caller gets its BYE, and the client hears "finished", within
// the stop's time.
TEST_P(CallReports, DigitsPastWhatCanWaitAreRefusedAndAStopStillEndsTheCall) {
    Rig rig({}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    W4Test::RtpCapture capture;
    ASSERT_NE(0u, capture.port());
    Dialog dialog;
    rig.offer(dialog, "v=0\r\no=raw 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                          std::to_string(capture.port()) +
                          " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n");
    dialog.call = rig.service.incomingCall(rig.account);
    ASSERT_FALSE(dialog.call.empty());
    ASSERT_EQ("true", rig.service.post(dialog.call, "accept"));
    const std::string ok = rig.peer.finalResponse(1, "INVITE");
    ASSERT_EQ(200, RawPeer::code(ok));
    rig.acknowledge(dialog, ok);
    ASSERT_TRUE(rig.service.inState(dialog.call, "accepted"));

    const std::string digits = "0123456789*#0123456789*#0123456";
    ASSERT_EQ(31u, digits.size());
    size_t taken = 0;
    int refused = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string answer = rig.service.post(dialog.call, "dtmf", "\"" + digits + "\"");
        if (answer == "true") {
            taken += digits.size();
            continue;
        }
        EXPECT_EQ("false", answer);
        ++refused;
        const std::string error = rig.service.get(dialog.call, "error");
        EXPECT_TRUE(std::regex_search(error, std::regex(R"re(^\{"details":"[^"]+","what":"Failure"\}$)re")))
            << error;
    }
    EXPECT_GT(refused, 0);
    // What went out meanwhile (a few digits a second) makes room for more.
    EXPECT_LE(taken, (GetParam() == "pjsip" ? 31u : 1024u) + 31u * 3) << refused;
    EXPECT_EQ(R"("accepted")", rig.service.get(dialog.call, "state"));

    const auto start = Clock::now();
    rig.service.client.closeInput();
    const std::vector<std::string> frames = framesUntilTheEnd(rig.service);
    EXPECT_EQ(0, rig.service.client.wait(std::chrono::seconds(10)));
    const auto stopped = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_NE(-1, indexOf(frames, stateEvent(dialog.call, "finished"))) << testing::PrintToString(frames);
    EXPECT_TRUE(rig.peer.waitRequest("BYE", std::chrono::seconds(2))) << "stopped in " << stopped.count() << " ms";
    EXPECT_LT(stopped.count(), 10000);
}

// A user name too long for a REGISTER: the account does not stay
// "registering", it ends "unregistered" with an error, and sends nothing.
TEST_P(CallReports, AUserNameTooLongForARegisterFailsWithAnError) {
    Rig rig({}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    for (const size_t length : {1500u, 3800u}) {
        const std::string name = std::string(length, 'u');
        const std::string account = rig.service.account(rig.phone, name, "secret", rig.kamailio.address(), "udp");
        ASSERT_NE("null", account) << length;
        rig.service.post(account, "register");
        EXPECT_TRUE(rig.service.waitState(account, "unregistered", std::chrono::seconds(10)))
            << length << ": " << rig.service.get(account, "state");
        const std::string error = rig.service.get(account, "error");
        const std::regex failed(R"re(^\{"details":"[^"]+","what":"Registration is failed"\}$)re");
        EXPECT_TRUE(std::regex_search(error, failed))
            << length << ": " << error;
        EXPECT_EQ(std::string::npos, rig.kamailio.log().find(name.substr(0, 100))) << length;
    }
    EXPECT_EQ(0, rig.service.stop());
}

// The caller's display name is kept, in double quotes, and the caller
// reaches the client whole whatever its length: a From that prints to 256
// bytes or more (a display name of 232 characters, a user part of 260)
// and far longer ones.
TEST_P(CallReports, TheCallerKeepsItsDisplayName) {
    Rig rig({}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    const std::string name232(232, 'N');
    const std::string name2000 = std::string(1000, 'M') + " " + std::string(999, 'm');
    const std::string user260(260, 'u');
    // A user part that prints three times as long as it came ("#" as "%23"),
    // longer than the whole message it came in.
    const std::string hashes(1000, '#');
    std::string escapedHashes;
    for (std::size_t i = 0; i < hashes.size(); ++i)
        escapedHashes += "%23";
    const struct {
        std::string from;   // the From header's name-addr
        std::string caller; // what the client reads (JSON); "": the address alone
        std::string address = "sip:carol@127.0.0.1";
    } cases[] = {
        {R"("Carol Smith" <sip:carol@127.0.0.1>)", R"("\"Carol Smith\" <sip:carol@127.0.0.1>")"},
        {R"(Carol Smith <sip:carol@127.0.0.1>)", R"("\"Carol Smith\" <sip:carol@127.0.0.1>")"},
        {R"(<sip:carol@127.0.0.1>)", ""},
        {R"("Carol \"CJ\" Smith" <sip:carol@127.0.0.1>)", R"("\"Carol \\\"CJ\\\" Smith\" <sip:carol@127.0.0.1>")"},
        {"\"" + name232 + "\" <sip:carol@127.0.0.1>", "\"\\\"" + name232 + "\\\" <sip:carol@127.0.0.1>\""},
        {name2000 + " <sip:carol@127.0.0.1>", "\"\\\"" + name2000 + "\\\" <sip:carol@127.0.0.1>\""},
        {"<sip:" + user260 + "@127.0.0.1>", "", "sip:" + user260 + "@127.0.0.1"},
        {"\"" + name232 + "\" <sip:" + user260 + "@127.0.0.1>",
         "\"\\\"" + name232 + "\\\" <sip:" + user260 + "@127.0.0.1>\""},
        {"<sip:" + hashes + "@127.0.0.1>", "", "sip:" + escapedHashes + "@127.0.0.1"},
    };
    for (const auto& c : cases) {
        Dialog dialog;
        dialog.callId = "dn-" + std::to_string(::getpid()) + "-" + std::to_string(++rig.calls) + "@127.0.0.1";
        dialog.fromTag = "dn" + std::to_string(rig.calls);
        std::string head = rig.invite(dialog.callId, dialog.fromTag, "z9hG4bK-dn" + std::to_string(rig.calls));
        head = std::regex_replace(head, std::regex("From: [^\r]*"), "From: " + c.from + ";tag=" + dialog.fromTag);
        rig.peer.send(head, rig.sdp());
        dialog.call = rig.service.incomingCall(rig.account);
        ASSERT_FALSE(dialog.call.empty()) << c.from;
        // Without one, each engine's form of the address (the protocol
        // document's): in angle brackets on "pjsip", bare on "counterpath".
        const std::string caller = !c.caller.empty() ? c.caller
                                   : GetParam() == std::string("pjsip") ? "\"<" + c.address + ">\""
                                                                        : "\"" + c.address + "\"";
        EXPECT_EQ(caller, rig.service.get(dialog.call, "caller")) << c.from;
        EXPECT_EQ("true", rig.service.post(dialog.call, "decline"));
        const std::string final = rig.peer.finalResponse(1, "INVITE", std::chrono::seconds(10), dialog.callId);
        EXPECT_EQ(603, RawPeer::code(final));
        if (!final.empty())
            rig.acknowledgeRefusal(dialog, final);
        ASSERT_TRUE(rig.service.inState(dialog.call, "finished"));
    }
    EXPECT_EQ(0, rig.service.stop());
}

// A codec's priority is set by the name the protocol document gives,
// "PCMU/8000/1", and by the bare name, on either engine; the list shows it.
TEST_P(CallReports, ACodecsPriorityIsSetByEitherEnginesName) {
    CallService service;
    ASSERT_TRUE(service.started);
    const std::string phone = FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + GetParam() + R"(","version":"1.4090.0"})"));
    const struct {
        std::string name;
        unsigned priority;
    } cases[] = {{"PCMU/8000/1", 201}, {"PCMU/8000", 202}, {"PCMU", 203}, {"pcmu/8000/1", 204}, {"pcmu", 205}};
    for (const auto& c : cases) {
        EXPECT_EQ("true", service.post(phone, "setCodecPriority",
                                       R"({"name":")" + c.name + R"(","priority":)" + std::to_string(c.priority) + "}"))
            << c.name << ": " << service.get(phone, "error");
        const std::string codecs = service.get(phone, "codecs");
        EXPECT_TRUE(std::regex_search(codecs, std::regex(R"re(\{"name":"PCMU(\\/8000\\/1)?","priority":)re" +
                                                         std::to_string(c.priority) + "\\}")))
            << c.name << ": " << codecs;
    }
    // A rate or channel count the codec does not have names no codec.
    for (const std::string name : {"PCMU/16000/1", "PCMU/8000/2"})
        EXPECT_EQ("false", service.post(phone, "setCodecPriority", R"({"name":")" + name + R"(","priority":100})"))
            << name;
    EXPECT_EQ(0, service.stop());
}

// A name that does not name one codec whole is refused on both engines with
// the name in the error, and no codec's priority changes: pjsua would have
// taken it as the start of codec ids ("" for every codec).
TEST_P(CallReports, ANameThatNamesNoCodecWholeIsRefusedAndChangesNothing) {
    CallService service;
    ASSERT_TRUE(service.started);
    const std::string phone = FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + GetParam() + R"(","version":"1.4090.0"})"));
    const std::string codecs = service.get(phone, "codecs");
    const std::string unable = R"(","what":"Unable to set priority of specified codec"})";
    // The name as JSON text, and the start of the error's details (JSON).
    const struct {
        std::string name;
        std::string details;
    } cases[] = {
        {"", R"(the codec name is empty","what":"Codec name is not specified"})"},
        {"PCMU/", R"(\"PCMU\/\" names no codec; the codecs are )"},
        {"PCM", R"(\"PCM\" names no codec)"},
        {"P", R"(\"P\" names no codec)"},
        {"PCMU/80", R"(\"PCMU\/80\" names no codec)"},
        {"PCMU/8000/", R"(\"PCMU\/8000\/\" names no codec)"},
        {"PCMU/8000/1/", R"(\"PCMU\/8000\/1\/\" names no codec)"},
        {"PCMU//1", R"(\"PCMU\/\/1\" names no codec)"},
        {"/8000/1", R"(\"\/8000\/1\" names no codec)"},
        {"nosuch", R"(\"nosuch\" names no codec)"},
        {"PCMU 8000", "the codec name holds a space" + unable},
        {" PCMU", "the codec name holds a space" + unable},
        {R"(PCMU\n)", "the codec name holds a control character (0x0A)" + unable},
        {R"(\r\nPCMU)", "the codec name holds a control character (0x0D)" + unable},
        {R"(PCMU\u0000)", "the codec name holds a control character (0x00)" + unable},
        {R"(PCMU\u007f)", "the codec name holds a control character (0x7F)" + unable},
        {R"(PCM\u00dc)", "the codec name holds a byte that is not ASCII (0xC3)" + unable},
        {std::string(65, 'P'), "the codec name is 65 characters long; a codec's name has at most 64" + unable},
        {std::string(3900, 'P'), "the codec name is 3900 characters long"},
    };
    for (const auto& c : cases) {
        const std::string shown = c.name.substr(0, 40);
        EXPECT_EQ("false", service.post(phone, "setCodecPriority", R"({"name":")" + c.name + R"(","priority":7})"))
            << shown;
        const std::string error = service.get(phone, "error");
        EXPECT_EQ(0u, error.find(R"({"details":")" + c.details)) << shown << ": " << error;
        EXPECT_EQ(codecs, service.get(phone, "codecs")) << shown;
    }
    // The whole name in any letter case is taken.
    EXPECT_EQ("true", service.post(phone, "setCodecPriority", R"({"name":"pCmU","priority":7})"));
    EXPECT_NE(codecs, service.get(phone, "codecs"));
    EXPECT_EQ(0, service.stop());
}
