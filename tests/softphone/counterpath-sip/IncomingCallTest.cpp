// Incoming calls of the engine "counterpath" through its SDK's SIP helper:
// a sipp UAC calls the registered account through kamailio.

#include "W4CallServiceFixture.h"
#include "W4Kamailio.h"

#include <csignal>
#include <sstream>

#include <gtest/gtest.h>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::Kamailio;
using W4Test::SippPeer;
using W4Test::SippRun;
using W4Test::TempDir;

namespace {

// Kamailio logs every PUBLISH it receives, with its credentials' user, event,
// type and body. It challenges requests other than REGISTER only when told.
Kamailio::Options openProxy(bool challenge = false) {
    Kamailio::Options options;
    options.auth = challenge;
    options.requestRouteHead =
        "  if (is_method(\"PUBLISH\")) { xlog(\"L_ALERT\", \"W4PUBLISH auth=[$au] event=[$hdr(Event)] ct=[$cT] "
        "ruri=[$ru] body=[$rb]\\n\"); }";
    return options;
}

// The largest sample of a 16-bit PCM WAV file; 0 when there is none.
int loudestSample(const std::string& wav) {
    const std::string data = W4Test::readFile(wav);
    int loudest = 0;
    for (size_t i = 44; i + 1 < data.size(); i += 2) {
        const int sample = static_cast<int16_t>(static_cast<uint8_t>(data[i]) | (static_cast<uint8_t>(data[i + 1]) << 8));
        loudest = std::max(loudest, std::abs(sample));
    }
    return loudest;
}

struct CallRig {
    // more: further account options, e.g. call-quality reports; challenge:
    // the proxy asks every request for credentials.
    explicit CallRig(const std::string& more = std::string(), std::map<std::string, std::string> environment = {},
                     bool challenge = false)
        : kamailio(dir / "kamailio", openProxy(challenge)), service(std::string(), environment) {
        if (!kamailio.started)
            return;
        phone = FakeEngineService::unquoted(service.post(
            "softphone", "createPhone", R"({"contextId":"c1","engine":"counterpath","version":"1.4090.0"})"));
        const std::string created = FakeEngineService::unquoted(
            service.post(phone, "account",
                         R"({"username":"alice","password":"secret","domain":")" + kamailio.address() +
                             R"(","protocol":"udp")" + more + "}"));
        if (service.post(created, "register") == "true" && service.waitState(created, "registered"))
            account = created;
    }

    SippRun uac(const std::string& scenario) {
        SippRun run;
        run.scenario = scenario;
        run.remote = kamailio.address();
        run.values["REQUEST_URI"] = "sip:alice@" + kamailio.address();
        run.values["TO_URI"] = "sip:alice@" + kamailio.address();
        run.authUser = "sipp";
        run.authPassword = "secret";
        return run;
    }

    // The 200 of a call from the run that the client accepted, once the
    // caller is done; "" when it did not come.
    std::string acceptedAnswer(const SippRun& run) {
        SippPeer caller(dir.str(), "uac");
        if (!caller.start(run))
            return "";
        const std::string call = incomingCall();
        EXPECT_FALSE(call.empty());
        EXPECT_EQ("true", service.post(call, "accept"));
        EXPECT_EQ(0, caller.wait()) << caller.log();
        return caller.firstReceived("SIP/2.0 200");
    }

    std::string incomingCall(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return service.incomingCall(account, timeout);
    }

    bool inState(const std::string& call, const std::string& state) { return service.inState(call, state); }

    TempDir dir;
    Kamailio kamailio;
    CallService service;
    std::string phone;
    std::string account;
};

} // namespace

TEST(CounterPathIncomingCall, RingsAndIsAcceptedThenTheCallerHangsUp) {
    CallRig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    SippPeer caller(rig.dir.str(), "uac");
    SippRun run = rig.uac("uac-call.xml");
    run.pauseMs = 500;
    ASSERT_TRUE(caller.start(run));

    const std::string call = rig.incomingCall();
    ASSERT_FALSE(call.empty());
    EXPECT_TRUE(rig.inState(call, "ringing"));
    EXPECT_EQ(R"("incoming")", rig.service.get(call, "direction"));
    EXPECT_NE(std::string::npos, rig.service.get(call, "caller").find("sip:sipp@127.0.0.1"));
    EXPECT_NE(std::string::npos, rig.service.get(call, "callee").find("sip:alice@"));
    EXPECT_TRUE(W4Test::waitFor([&] { return caller.receivedCount("SIP/2.0 180") == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(0u, caller.receivedCount("SIP/2.0 200"));

    EXPECT_EQ("true", rig.service.post(call, "accept"));
    EXPECT_TRUE(rig.inState(call, "accepted"));
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_TRUE(rig.inState(call, "finished"));
    EXPECT_EQ(1u, caller.receivedCount("SIP/2.0 180"));
    const std::string answer = caller.firstReceived("SIP/2.0 200");
    EXPECT_NE(std::string::npos, answer.find("m=audio")) << answer;
    EXPECT_NE(std::string::npos, answer.find("RTP/AVP")) << answer;
    EXPECT_EQ(std::string::npos, answer.find("a=crypto")) << answer;
    EXPECT_EQ(0, rig.service.stop());
}

// The answer takes its media port from the account's RTP range, and only a
// codec the SDK has enabled: G729, offered first, is disabled in its list.
TEST(CounterPathIncomingCall, AnswerKeepsToTheRtpRangeAndTheEnabledCodecs) {
    const unsigned first = W4Test::freeLoopbackPortBlock(10);
    ASSERT_NE(0u, first);
    CallRig rig(R"(,"rtp":{"port":)" + std::to_string(first) + R"(,"range":10})");
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    SippRun run = rig.uac("uac-call.xml");
    run.values["OFFER_FORMATS"] = "18 0 8 101";
    const std::string answer = rig.acceptedAnswer(run);
    std::smatch media;
    ASSERT_TRUE(std::regex_search(answer, media, std::regex(R"(m=audio (\d+) RTP/AVP ([0-9 ]+))"))) << answer;
    const unsigned port = std::stoul(media[1]);
    EXPECT_GE(port, first) << answer;
    EXPECT_LT(port, first + 10) << answer;
    EXPECT_EQ(0u, media[2].str().find("0")) << answer;
    EXPECT_EQ(std::string::npos, answer.find("G729")) << answer;
    EXPECT_EQ(std::string::npos, (" " + media[2].str() + " ").find(" 18 ")) << answer;
}

// Without an RTP range the answer's media port is one the system chose
// (from its ephemeral range), as on the pjsip engine, not pjsua's first
// default port.
TEST(CounterPathIncomingCall, AnswerWithoutARangeTakesASystemPort) {
    CallRig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    std::istringstream range(W4Test::readFile("/proc/sys/net/ipv4/ip_local_port_range"));
    unsigned low = 0, high = 0;
    ASSERT_TRUE(range >> low >> high);
    const std::string answer = rig.acceptedAnswer(rig.uac("uac-call.xml"));
    std::smatch media;
    ASSERT_TRUE(std::regex_search(answer, media, std::regex(R"(m=audio (\d+) RTP/AVP)"))) << answer;
    const unsigned port = std::stoul(media[1]);
    EXPECT_GE(port, low) << answer;
    EXPECT_LE(port, high) << answer;
    EXPECT_EQ(0, rig.service.stop());
}

// The caller puts the answered call on hold with a re-INVITE: the SDK
// reports a media change, the engine accepts it, the caller has its 200
// (recvonly, checked by the scenario) and the call stays accepted.
TEST(CounterPathIncomingCall, AReInviteIsAcceptedAndTheCallGoesOn) {
    W4Test::TempDir journalDir;
    const std::string journal = (journalDir / "journal.txt").string();
    CallRig rig(std::string(), {{"W4_CPSDK_JOURNAL", journal}});
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    SippPeer caller(rig.dir.str(), "uac");
    SippRun run = rig.uac("uac-reinvite-hold.xml");
    run.pauseMs = 1500;
    ASSERT_TRUE(caller.start(run));
    const std::string call = rig.incomingCall();
    ASSERT_FALSE(call.empty());
    EXPECT_EQ("true", rig.service.post(call, "accept"));
    EXPECT_TRUE(rig.inState(call, "accepted"));
    // Accepted once by the client, once more for the re-INVITE.
    EXPECT_TRUE(W4Test::waitFor([&] {
        const std::string lines = W4Test::readFile(journal);
        size_t accepts = 0;
        for (size_t at = lines.find("ConversationManager.accept"); at != std::string::npos;
             at = lines.find("ConversationManager.accept", at + 1))
            ++accepts;
        return accepts == 2;
    })) << W4Test::readFile(journal);
    EXPECT_EQ(R"("accepted")", rig.service.get(call, "state"));
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_TRUE(rig.inState(call, "finished"));
}

TEST(CounterPathIncomingCall, DeclinedWith603) {
    CallRig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    SippPeer caller(rig.dir.str(), "uac");
    SippRun run = rig.uac("uac-expect-reply.xml");
    run.values["REPLY"] = "603";
    ASSERT_TRUE(caller.start(run));
    const std::string call = rig.incomingCall();
    ASSERT_FALSE(call.empty());
    EXPECT_EQ("true", rig.service.post(call, "decline"));
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_EQ(1u, caller.receivedCount("SIP/2.0 603"));
    EXPECT_EQ(0, rig.service.stop());
}

// The SDK reports the caller's CANCEL as the other side's end: the call
// was missed, as on the pjsip engine.
TEST(CounterPathIncomingCall, CallerCancelsAndTheCallIsMissed) {
    CallRig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    SippPeer caller(rig.dir.str(), "uac");
    SippRun run = rig.uac("uac-cancel.xml");
    run.pauseMs = 800;
    ASSERT_TRUE(caller.start(run));
    const std::string call = rig.incomingCall();
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_EQ(1u, caller.receivedCount("SIP/2.0 487"));
    EXPECT_TRUE(rig.inState(call, "missed")) << rig.service.get(call, "state");
    EXPECT_EQ(0, rig.service.stop());
}

// An account with call-quality reports: during the call its reports go to
// the account's own address as RFC 6035 PUBLISH requests, with the account's
// credentials when the proxy asks for them.
class CounterPathCallQuality : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(CounterPathIncomingCall, CounterPathCallQuality, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ChallengingProxy" : "OpenProxy";
                         });

TEST_P(CounterPathCallQuality, ReportsCallQualityByPublishDuringTheCall) {
    const bool challenge = GetParam();
    CallRig rig(R"(,"rtcpXr":{"isEnabled":true,"interval":1})", {}, challenge);
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    SippPeer caller(rig.dir.str(), "uac");
    SippRun run = rig.uac("uac-call.xml");
    run.pauseMs = 4000;
    ASSERT_TRUE(caller.start(run));
    const std::string call = rig.incomingCall();
    ASSERT_FALSE(call.empty());
    EXPECT_EQ("true", rig.service.post(call, "accept"));
    EXPECT_TRUE(rig.inState(call, "accepted"));
    // Behind a challenging proxy the report that counts is the one sent again
    // with credentials.
    const std::string reported = challenge ? "W4PUBLISH auth=[alice]" : "W4PUBLISH";
    EXPECT_TRUE(W4Test::waitFor([&] { return rig.kamailio.log().find(reported) != std::string::npos; },
                                std::chrono::seconds(10)));
    const std::string log = rig.kamailio.log();
    const size_t publish = log.find(reported);
    ASSERT_NE(std::string::npos, publish) << log;
    const std::string report = log.substr(publish, 2000);
    EXPECT_NE(std::string::npos, report.find("event=[vq-rtcpxr]")) << report;
    EXPECT_NE(std::string::npos, report.find("ct=[application/vq-rtcpxr]")) << report;
    EXPECT_NE(std::string::npos, report.find("ruri=[sip:alice@" + rig.kamailio.address() + "]")) << report;
    EXPECT_NE(std::string::npos, report.find("VQIntervalReport")) << report;
    EXPECT_NE(std::string::npos, report.find("PacketLoss: NLR=")) << report;
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_EQ(0, rig.service.stop());
}

// The caller's speech reaches the helper's default playback device, whose
// output the test records through the helper's audio control.
TEST(CounterPathIncomingCall, TheCallersAudioReachesThePlaybackDevice) {
    CallRig rig(std::string(), {{"W4_AUDIO_CONTROL_SOCKET", "../audio.sock"}});
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    const std::string control = (rig.service.dir / "audio.sock.sip-helper").string();
    // Every output device of the helper records to a file of its own.
    const std::string list = W4Test::socketCommand(control, "list");
    ASSERT_EQ(0u, list.find("ok ")) << list;
    std::vector<std::string> recordings;
    const std::regex device(R"((\d+):(\d+):(\d+):)");
    for (std::sregex_iterator it(list.begin(), list.end(), device), end; it != end; ++it) {
        if ((*it)[3] == "0")
            continue;
        const std::string wav = (rig.dir / ("out-" + (*it)[1].str() + ".wav")).string();
        ASSERT_EQ("ok", W4Test::socketCommand(control, "sink " + (*it)[1].str() + " wav:" + wav));
        recordings.push_back(wav);
    }
    ASSERT_FALSE(recordings.empty()) << list;

    SippPeer caller(rig.dir.str(), "uac");
    SippRun run = rig.uac("uac-call-audio.xml");
    ASSERT_TRUE(caller.start(run));
    const std::string call = rig.incomingCall();
    ASSERT_FALSE(call.empty());
    EXPECT_EQ("true", rig.service.post(call, "accept"));
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_TRUE(rig.inState(call, "finished"));

    // Some recording holds sound: samples well above silence.
    int loudest = 0;
    for (const std::string& wav : recordings) {
        const std::string data = W4Test::readFile(wav);
        for (size_t i = 44; i + 1 < data.size(); i += 2) {
            const int sample = static_cast<int16_t>(static_cast<uint8_t>(data[i]) | (static_cast<uint8_t>(data[i + 1]) << 8));
            loudest = std::max(loudest, std::abs(sample));
        }
    }
    EXPECT_GT(loudest, 1000) << list;
    EXPECT_EQ(0, rig.service.stop());
}

// A "pjsip" phone beside the "counterpath" one in the same service: each
// account takes its own call through the same proxy.
TEST(CounterPathIncomingCall, APjsipPhoneBesideItTakesItsOwnCall) {
    CallRig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    const std::string pjsip = FakeEngineService::unquoted(rig.service.post(
        "softphone", "createPhone", R"({"contextId":"c2","engine":"pjsip","version":"1.4090.0"})"));
    const std::string bob = rig.service.registeredAccount(pjsip, "bob", rig.kamailio.address());
    ASSERT_FALSE(bob.empty());

    for (const char* user : {"alice", "bob"}) {
        const std::string account = user == std::string("alice") ? rig.account : bob;
        SippPeer caller(rig.dir.str(), std::string("uac-") + user);
        SippRun run = rig.uac("uac-call.xml");
        run.values["REQUEST_URI"] = run.values["TO_URI"] = std::string("sip:") + user + "@" + rig.kamailio.address();
        run.pauseMs = 300;
        ASSERT_TRUE(caller.start(run));
        const std::string event = rig.service.waitEvent(R"("name":"incomingCall","objectId":")" + account);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(event, match, std::regex(R"re("data":\["(call-\d+)"\])re"))) << user;
        const std::string call = match[1];
        EXPECT_EQ("true", rig.service.post(call, "accept")) << user;
        EXPECT_EQ(0, caller.wait()) << user << caller.log();
        EXPECT_TRUE(rig.inState(call, "finished")) << user;
    }
    EXPECT_EQ(0, rig.service.stop());
}

// The helper dies while a call rings: the call ends, the account is reported
// unregistered, and the service answers on.
TEST(CounterPathIncomingCall, HelperDeathEndsTheRingingCall) {
    CallRig rig(std::string(), {{"W4_CPSDK_CONTROL_SOCKET", "../sdk.sock"}});
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    SippPeer caller(rig.dir.str(), "uac");
    SippRun run = rig.uac("uac-cancel.xml");
    run.pauseMs = 10000;
    ASSERT_TRUE(caller.start(run));
    const std::string call = rig.incomingCall();
    ASSERT_FALSE(call.empty());

    const std::string answer = W4Test::socketCommand((rig.service.dir / "sdk.sock").string(), "helper-pid");
    ASSERT_EQ(0u, answer.find("ok ")) << answer;
    const pid_t helper = static_cast<pid_t>(std::stol(answer.substr(3)));
    ASSERT_GT(helper, 0);
    ASSERT_EQ(0, ::kill(helper, SIGKILL));
    EXPECT_TRUE(rig.inState(call, "missed")) << rig.service.get(call, "state");
    EXPECT_TRUE(rig.service.waitState(rig.account, "unregistered"));
    EXPECT_EQ(R"({"details":"SIP helper ended","what":"Registration is failed"})",
              rig.service.get(rig.account, "error"));
    EXPECT_EQ("false", rig.service.post(call, "accept"));
    caller.stop();
    EXPECT_EQ(0, rig.service.stop());
}

// The playback device the client activates is the one the call plays on.
TEST(CounterPathIncomingCall, TheCallPlaysOnTheActivePlaybackDevice) {
    CallRig rig(std::string(), {{"W4_AUDIO_CONTROL_SOCKET", "../audio.sock"}});
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    const std::string helperControl = (rig.service.dir / "audio.sock.sip-helper").string();
    const std::string serviceControl = (rig.service.dir / "audio.sock").string();
    // The same headset appears to the helper and to the service.
    const std::string added = W4Test::socketCommand(helperControl, "add in=0 out=2 name=Headset");
    ASSERT_EQ(0u, added.find("ok ")) << added;
    const std::string headset = added.substr(3);
    const std::string wav = (rig.dir / "headset.wav").string();
    ASSERT_EQ("ok", W4Test::socketCommand(helperControl, "sink " + headset + " wav:" + wav));
    ASSERT_EQ(0u, W4Test::socketCommand(serviceControl, "add in=0 out=2 name=Headset").find("ok "));
    EXPECT_NE("<no event>", rig.service.waitEvent(R"("name":"devicesRefreshed")"));
    std::string device;
    const std::string list = rig.service.get(rig.phone, "playbackDevices");
    const std::regex id("\"([^\"]+)\"");
    for (std::sregex_iterator it(list.begin(), list.end(), id), end; it != end; ++it)
        if (rig.service.get((*it)[1], "description") == R"("Headset")")
            device = (*it)[1];
    ASSERT_FALSE(device.empty()) << list;
    EXPECT_EQ("true", rig.service.post(device, "activate"));

    SippPeer caller(rig.dir.str(), "uac");
    ASSERT_TRUE(caller.start(rig.uac("uac-call-audio.xml")));
    const std::string call = rig.incomingCall();
    ASSERT_FALSE(call.empty());
    EXPECT_EQ("true", rig.service.post(call, "accept"));
    EXPECT_EQ(0, caller.wait()) << caller.log();

    const std::string data = W4Test::readFile(wav);
    int loudest = 0;
    for (size_t i = 44; i + 1 < data.size(); i += 2) {
        const int sample = static_cast<int16_t>(static_cast<uint8_t>(data[i]) | (static_cast<uint8_t>(data[i + 1]) << 8));
        loudest = std::max(loudest, std::abs(sample));
    }
    EXPECT_GT(loudest, 1000) << data.size();
    EXPECT_EQ(0, rig.service.stop());
}

// Muting the playback device silences the call there; unmuting brings the
// sound back for the next call.
TEST(CounterPathIncomingCall, MutingThePlaybackDeviceSilencesTheCall) {
    CallRig rig(std::string(), {{"W4_AUDIO_CONTROL_SOCKET", "../audio.sock"}});
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    std::string device;
    const std::string list = rig.service.get(rig.phone, "playbackDevices");
    const std::regex id("\"([^\"]+)\"");
    for (std::sregex_iterator it(list.begin(), list.end(), id), end; it != end; ++it)
        if (rig.service.get((*it)[1], "isActive") == "true")
            device = (*it)[1];
    ASSERT_FALSE(device.empty()) << list;
    const std::string control = (rig.service.dir / "audio.sock.sip-helper").string();

    for (const bool muted : {true, false}) {
        EXPECT_EQ("true", rig.service.post(device, "mute", muted ? "true" : "false"));
        const std::string wav = (rig.dir / (muted ? "muted.wav" : "unmuted.wav")).string();
        // The helper's default output device (the only one) records the call.
        ASSERT_EQ("ok", W4Test::socketCommand(control, "sink 100 wav:" + wav));
        SippPeer caller(rig.dir.str(), muted ? "uac-muted" : "uac-unmuted");
        ASSERT_TRUE(caller.start(rig.uac("uac-call-audio.xml")));
        const std::string call = rig.incomingCall();
        ASSERT_FALSE(call.empty());
        EXPECT_EQ("true", rig.service.post(call, "accept"));
        EXPECT_EQ(0, caller.wait()) << caller.log();
        EXPECT_TRUE(rig.inState(call, "finished"));
        // The device played the call either way.
        EXPECT_GT(W4Test::readFile(wav).size(), 8000u);
        if (muted)
            EXPECT_LT(loudestSample(wav), 50);
        else
            EXPECT_GT(loudestSample(wav), 1000);
    }
    EXPECT_EQ(0, rig.service.stop());
}

// Every codec the phone lists is one a call can be answered with: a caller
// that offers only that codec (by its static payload type) gets an answer
// with it.
TEST(CounterPathIncomingCall, EveryListedCodecCanCarryACall) {
    const std::map<std::string, std::string> payloadTypes = {
        {"PCMU", "0"}, {"GSM", "3"}, {"PCMA", "8"}, {"G722", "9"}, {"G729", "18"}};
    CallRig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    const std::string listed = rig.service.get(rig.phone, "codecs");
    std::vector<std::string> names;
    const std::regex name(R"re("name":"([^"]+)")re");
    for (std::sregex_iterator it(listed.begin(), listed.end(), name), end; it != end; ++it)
        names.push_back((*it)[1]);
    ASSERT_FALSE(names.empty()) << listed;

    for (const std::string& codec : names) {
        const auto payloadType = payloadTypes.find(codec);
        ASSERT_NE(payloadTypes.end(), payloadType) << codec;
        SippPeer caller(rig.dir.str(), "uac-" + codec);
        SippRun run = rig.uac("uac-call.xml");
        run.values["OFFER_FORMATS"] = payloadType->second;
        run.timeoutSeconds = 10;
        ASSERT_TRUE(caller.start(run)) << codec;
        const std::string call = rig.incomingCall();
        ASSERT_FALSE(call.empty()) << codec;
        rig.service.post(call, "accept");
        EXPECT_EQ(0, caller.wait()) << codec << caller.log();
        const std::string answer = caller.firstReceived("SIP/2.0 200");
        std::smatch media;
        EXPECT_TRUE(std::regex_search(answer, media, std::regex(R"(m=audio \d+ RTP/AVP ([0-9 ]+))")) &&
                    (" " + media[1].str() + " ").find(" " + payloadType->second + " ") != std::string::npos)
            << codec << "\n" << answer << caller.log();
        rig.inState(call, "finished");
    }
    EXPECT_EQ(0, rig.service.stop());
}
