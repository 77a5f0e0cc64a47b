// The "counterpath" engine over the service's pipes: start-up, codecs, media
// settings, accounts and call-quality reports, as the SDK's journal shows
// them.

#include "W4CounterPathTestSupport.h"

#include <gtest/gtest.h>

using W4Test::CounterPathService;

namespace {

// The operation names of journal lines.
std::vector<std::string> names(const std::vector<std::string>& lines) {
    // The pattern is anchored to the start of the line. A line without a call name is kept whole,
    // so a mismatch in the comparison shows the full line.
    std::vector<std::string> result;
    const std::regex call(R"re(^\{"call":"([^"]+)")re");
    for (const std::string& line : lines) {
        std::smatch match;
        result.push_back(std::regex_search(line, match, call) ? std::string(match[1]) : line);
    }
    return result;
}

std::string args(const std::string& line) {
    const size_t at = line.find("\"args\":");
    // Skips the seven characters of "args": and also drops the last character, the brace closing
    // the outer object. For example, {"call":"X","args":{"a":1}} yields {"a":1}. A line without
    // args comes back whole.
    return at == std::string::npos ? line : line.substr(at + 7, line.size() - at - 8);
}

TEST(CounterPathEngine, StartsTheSdkInOrderAndSelectsTheSystemDevices) {
    CounterPathService service;
    const std::string phone = service.phone();
    ASSERT_EQ(0u, phone.find("phone-")) << phone;
    // This is taken right after the phone is made, so it holds exactly the start-up sequence and
    // nothing later.
    const std::vector<std::string> lines = service.newJournal();
    const std::vector<std::string> expected = {
        "Phone.create",
        "Phone.setLogger",
        "Phone.initialize",
        "MediaManager.getInterface",
        "MediaManager.initializeMediaStack",
        "MediaManager.setRtcpEnabled",
        "MediaManager.setSymmetricRtp",
        "MediaManager.setQosMarking",
        "Audio.getInterface",
        "AccountManager.getInterface",
        "ConversationManager.getInterface",
        "CallQualityManager.getInterface",
        "Audio.setHandler",
        "Audio.setVadMode",
        "Audio.setEchoCancellationMode",
        "Audio.setGainSettings",
        "Audio.queryCodecList",
        // the device manager's first refresh: the list, then each direction's
        // first device, each selection followed by a volume query
        "Audio.queryDeviceList",
        "Audio.setCaptureDevice",
        "Audio.queryDeviceList",
        "Audio.setRenderDevice",
        "Audio.queryDeviceList",
    };
    // This is ASSERT rather than EXPECT because the indexed checks below depend on the order.
    // Index 1 is setLogger, 2 is initialize, 5–7 are the RTCP, symmetric RTP and QoS calls, and
    // 13–15 are VAD, echo cancellation and gain.
    ASSERT_EQ(expected, names(lines));
    EXPECT_EQ(R"({"enabled":true})", args(lines[1]));
    EXPECT_EQ(R"({"watchNetwork":false})", args(lines[2]));
    for (int i : {5, 6, 7})
        EXPECT_EQ(R"({"value":1})", args(lines[i])) << lines[i];
    // The start-up modes match the properties read below. VAD mode 0 goes with silence suppression
    // off, echo mode 2 with echo cancellation on, and gain mode 0 with automatic gain control off,
    // the same pairs the media-settings test sends.
    EXPECT_EQ(R"({"stream":0,"mode":0})", args(lines[13]));
    EXPECT_EQ(R"({"stream":0,"mode":2})", args(lines[14]));
    EXPECT_EQ(R"({"rxConfig":{"mode":0,"targetLevelDb":-3,"compressionGainDb":9},)"
              R"("txConfig":{"mode":0,"targetLevelDb":-3,"compressionGainDb":9},"limiter":true,"factor":1})",
              args(lines[15]));

    EXPECT_EQ("false", service.get(phone, "silenceSupression"));
    EXPECT_EQ("true", service.get(phone, "autoEchoCancellation"));
    EXPECT_EQ("false", service.get(phone, "autoGainControl"));
    EXPECT_EQ("0", service.get(phone, "ptime"));

    // A second phone reuses the running engine: no second SDK phone.
    const std::string second = service.phone("d");
    EXPECT_NE(phone, second);
    // Only lines after start-up are looked at here, so any Phone.create would have come from the
    // second phone.
    EXPECT_TRUE(service.calls("Phone.create").empty());
    // Stopping the service exits with 0 and releases the one SDK phone exactly once.
    EXPECT_EQ(0, service.stop());
    EXPECT_EQ(1u, service.calls("Phone.release").size());
}

TEST(CounterPathEngine, ListsTheEnabledCodecsAndChangesTheirPriority) {
    CounterPathService service;
    const std::string phone = service.phone();
    // Three codecs are listed with their priorities. G729 and OPUS are absent, which the failing
    // cases below rely on.
    const std::string codecs = R"([{"name":"PCMU","priority":800},{"name":"PCMA","priority":700},)"
                               R"({"name":"GSM","priority":500}])";
    EXPECT_EQ(codecs, service.get(phone, "codecs"));
    service.newJournal();

    EXPECT_EQ("true", service.post(phone, "setCodecPriority", R"({"name":"PCMA","priority":950})"));
    EXPECT_EQ(R"([{"name":"PCMU","priority":800},{"name":"PCMA","priority":950},)"
              R"({"name":"GSM","priority":500}])",
              service.get(phone, "codecs"));
    const auto set = service.calls("Audio.setCodecPriority");
    ASSERT_EQ(1u, set.size());
    // Only PCMA's priority changes, and exactly one SDK call carries it.
    EXPECT_EQ(R"({"codec":8,"priority":950})", args(set[0]));

    // A disabled codec and an unknown one cannot be changed, and the SDK is not asked.
    for (const std::string name : {"G729", "OPUS"}) {
        // The disabled codec and the unknown name get the same refusal, and the error's details
        // list the three codecs that can be changed.
        EXPECT_EQ("false", service.post(phone, "setCodecPriority", R"({"name":")" + name + R"(","priority":1})"));
        EXPECT_EQ(R"({"details":"\")" + name +
                      R"(\" names no codec; the codecs are PCMU, PCMA, GSM (a name is taken whole, alone or with its )"
                      R"x(clock rate and channel count)","what":"Unable to set priority of specified codec"})x",
                  service.get(phone, "error"))
            << name;
    }
    EXPECT_TRUE(service.calls("Audio.setCodecPriority").empty());
}

TEST(CounterPathEngine, SendsTheMediaSettingsInTheSdksTerms) {
    CounterPathService service;
    const std::string phone = service.phone();
    service.newJournal();
    struct Case {
        std::string method;
        std::string value;
        std::string call;
        std::string args;
    };
    // The repeated "true" case checks that the engine sends the setting again even when the value
    // is unchanged. Each post must produce exactly one journal line.
    const std::vector<Case> cases = {
        {"setSilenceSupression", "true", "Audio.setVadMode", R"({"stream":0,"mode":3})"},
        {"setSilenceSupression", "true", "Audio.setVadMode", R"({"stream":0,"mode":3})"},
        {"setSilenceSupression", "false", "Audio.setVadMode", R"({"stream":0,"mode":0})"},
        {"setAutoEchoCancellation", "false", "Audio.setEchoCancellationMode", R"({"stream":0,"mode":0})"},
        {"setAutoEchoCancellation", "true", "Audio.setEchoCancellationMode", R"({"stream":0,"mode":2})"},
        {"setAutoGainControl", "true", "Audio.setGainSettings",
         R"({"rxConfig":{"mode":1,"targetLevelDb":-3,"compressionGainDb":9},)"
         R"("txConfig":{"mode":1,"targetLevelDb":-3,"compressionGainDb":9},"limiter":true,"factor":1})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ("true", service.post(phone, c.method, c.value)) << c.method;
        const auto lines = service.newJournal();
        ASSERT_EQ(1u, lines.size()) << c.method;
        EXPECT_EQ(c.call, names(lines)[0]);
        EXPECT_EQ(c.args, args(lines[0])) << c.method << " " << c.value;
    }
    // These are the last values set in the cases: suppression was turned back off, while gain
    // control stayed on.
    EXPECT_EQ("false", service.get(phone, "silenceSupression"));
    EXPECT_EQ("true", service.get(phone, "autoGainControl"));
    // Packet time is not the SDK's to set.
    EXPECT_EQ("true", service.post(phone, "setPtime", "30"));
    EXPECT_EQ("0", service.get(phone, "ptime"));
    EXPECT_TRUE(service.newJournal().empty());
}

TEST(CounterPathEngine, ConfiguresAccountsFromTheClientsOptions) {
    CounterPathService service;
    const std::string phone = service.phone();
    service.newJournal();
    // The extra options are appended to the account's JSON, which is why they start with a comma.
    const std::string account = service.account(
        phone, "alice",
        R"(,"protocol":"tls","proxy":"127.0.0.1:5070","sip":{"port":40000,"range":10},"rtp":{"port":41000,"range":100})");
    ASSERT_EQ(0u, account.find("account-")) << account;
    // The SDK account is made when the account registers.
    EXPECT_TRUE(service.newJournal().empty());
    EXPECT_EQ("true", service.post(account, "register"));
    const auto lines = service.newJournal();
    ASSERT_EQ((std::vector<std::string>{"AccountManager.create", "AccountManager.configure", "AccountManager.apply",
                                        "AccountManager.setHandler", "ConversationManager.setDefaultSettings",
                                        "ConversationManager.setHandler", "AccountManager.enable"}),
              names(lines));
    // Port ranges are computed as the start plus range minus one: sip 40000 with range 10 gives
    // 40000–40009, and rtp 41000 with range 100 gives 41000–41099. TLS gives transport 4, and the
    // proxy turns on the outbound settings.
    EXPECT_EQ(R"({"account":1,"username":"alice","domain":"127.0.0.1","hasPassword":true,)"
              R"("userAgent":"Talvo Softphone CounterPath 1.4090.0, SDK 3.2.0","autoRetry":false,)"
              R"("sipTransportType":4,"registrationRetryLimit":5,"keepAliveMode":1,)"
              R"("retryResponses":[{"method":"REGISTER","code":407}],"minSipPort":40000,"maxSipPort":40009,)"
              R"("useOutbound":true,"outboundProxy":"127.0.0.1:5070","natTraversalMode":2})",
              args(lines[1]));
    EXPECT_EQ(R"({"account":1,"minRtpPortAudio":41000,"maxRtpPortAudio":41099})", args(lines[4]));

    // Without proxy and port ranges the SDK's defaults stay; each protocol has its transport.
    for (const auto& protocol : std::vector<std::pair<std::string, std::string>>{{"udp", "2"}, {"tcp", "3"}}) {
        const std::string bob = service.account(phone, "bob" + protocol.first, R"(,"protocol":")" + protocol.first + "\"");
        EXPECT_EQ("true", service.post(bob, "register"));
        // Each round expects exactly one configure line, the one for this round's account. Its
        // transport is 2 for udp and 3 for tcp, and ports 0 leave the SDK's defaults in place.
        const auto configured = service.calls("AccountManager.configure");
        ASSERT_EQ(1u, configured.size());
        EXPECT_NE(std::string::npos, configured[0].find("\"sipTransportType\":" + protocol.second + ","));
        EXPECT_NE(std::string::npos, configured[0].find(R"("minSipPort":0,"maxSipPort":0,"useOutbound":false,"outboundProxy":"")"));
    }
    // The password never reaches the journal.
    EXPECT_EQ(std::string::npos, service.journal().find("secret"));
}

TEST(CounterPathEngine, ReportsRegistrationAndItsFailures) {
    CounterPathService service;
    const std::string phone = service.phone();
    const std::string alice = service.account(phone, "alice");
    EXPECT_EQ("true", service.post(alice, "register"));
    EXPECT_EQ(R"("registered")", service.waitProperty(alice, "state", R"("registered")"));

    struct Case {
        std::string user;
        std::string outcome;
        std::string details;
    };
    const std::vector<Case> failures = {
        {"bob", "failed 408 Request Timeout", "Request Timeout"},
        {"carol", "failed 503 Certificate validation failure", "Certificate validation failure"},
        {"dave", "rejected 403 Forbidden", "Forbidden"},
    };
    for (const Case& c : failures) {
        // The outcome is set up for the user before the account exists, so the SDK applies it on
        // the first registration.
        ASSERT_EQ("ok", service.sdk("outcome " + c.user + " " + c.outcome));
        const std::string account = service.account(phone, c.user);
        EXPECT_EQ("true", service.post(account, "register"));
        EXPECT_EQ(R"("unregistered")", service.waitProperty(account, "state", R"("unregistered")")) << c.user;
        EXPECT_EQ(R"({"details":")" + c.details + R"(","what":"Registration is failed"})",
                  service.get(account, "error"))
            << c.user;
    }
    // Any other retry is the SDK's own business: the account stays registering.
    ASSERT_EQ("ok", service.sdk("outcome erin failed 503 Service Unavailable"));
    const std::string erin = service.account(phone, "erin");
    EXPECT_EQ("true", service.post(erin, "register"));
    // The pause gives a failure time to show, if there were one, before the state is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(R"("registering")", service.get(erin, "state"));

    // An account error is a registration failure too.
    ASSERT_EQ("ok", service.sdk("account-error alice Transport lost"));
    EXPECT_EQ(R"("unregistered")", service.waitProperty(alice, "state", R"("unregistered")"));
    EXPECT_EQ(R"({"details":"Transport lost","what":"Registration is failed"})", service.get(alice, "error"));
}

TEST(CounterPathEngine, DeregistrationDestroysTheSdkAccountAndItsReporter) {
    CounterPathService service;
    const std::string phone = service.phone();
    const std::string alice = service.account(phone, "alice", R"(,"rtcpXr":{"isEnabled":true,"interval":45})");
    EXPECT_EQ("true", service.post(alice, "register"));
    // The reporter exists as soon as registration is posted, carrying the account's 45-second
    // interval and its own address.
    EXPECT_EQ("ok 1:45:sip:alice@127.0.0.1", service.sdk("reporters"));
    EXPECT_EQ(R"("registered")", service.waitProperty(alice, "state", R"("registered")"));
    service.newJournal();

    EXPECT_EQ("true", service.post(alice, "deregister"));
    // The SDK's "unregistered" report also makes the engine disable the
    // account once more, on the SDK's thread; only the order below is fixed.
    std::vector<std::string> lines;
    // Lines with "force":true come from the SDK's thread at no fixed time, so they are dropped
    // before the order is compared.
    for (const std::string& line : service.newJournal())
        if (line.find("\"force\":true") == std::string::npos)
            lines.push_back(line);
    ASSERT_EQ((std::vector<std::string>{"AccountManager.disable", "AccountManager.destroy",
                                        "CallQualityManager.destroy"}),
              names(lines));
    EXPECT_EQ(R"({"account":1,"force":false})", args(lines[0]));
    // A bare "ok" means no reporter is left.
    EXPECT_EQ("ok", service.sdk("reporters"));
}

TEST(CounterPathEngine, ConfiguresCallQualityReportsForTheAccountsOwnAddress) {
    CounterPathService service;
    const std::string phone = service.phone();
    const std::string alice = service.account(phone, "alice");
    EXPECT_EQ("true", service.post(alice, "register"));
    EXPECT_EQ(R"("registered")", service.waitProperty(alice, "state", R"("registered")"));
    service.newJournal();

    EXPECT_EQ("true", service.post(alice, "enableRtcpXr", "30"));
    // A second enable destroys the first reporter and creates a new one. An interval of 0 is kept
    // as the new interval and does not disable reporting.
    EXPECT_EQ("true", service.post(alice, "enableRtcpXr", "0"));
    const auto lines = service.newJournal();
    ASSERT_EQ((std::vector<std::string>{"CallQualityManager.createReporter", "CallQualityManager.configure",
                                        "CallQualityManager.start", "CallQualityManager.destroy",
                                        "CallQualityManager.createReporter", "CallQualityManager.configure",
                                        "CallQualityManager.start"}),
              names(lines));
    EXPECT_EQ(R"({"reporter":1,"accountId":1,"reportingServiceSipUri":"sip:alice@127.0.0.1",)"
              R"("reportingIntervalSeconds":30,"ignoreFailures":true})",
              args(lines[1]));
    EXPECT_EQ(R"({"reporter":1})", args(lines[3]));
    EXPECT_EQ("ok 1:0:sip:alice@127.0.0.1", service.sdk("reporters"));

    EXPECT_EQ("true", service.post(alice, "disableRtcpXr"));
    EXPECT_EQ("ok", service.sdk("reporters"));
    // Nothing left to disable: no SDK call.
    service.newJournal();
    // With no reporter left, the second disable still succeeds but makes no SDK call.
    EXPECT_EQ("true", service.post(alice, "disableRtcpXr"));
    EXPECT_TRUE(service.calls("CallQualityManager.destroy").empty());
}

TEST(CounterPathEngine, WritesTheSdksLogThroughTheMediaStackFilter) {
    CounterPathService service;
    service.phone();
    // "%20" becomes a blank in the subsystem name, and level 1 is written as ERROR.
    ASSERT_EQ("ok", service.sdk("log 1 SIP%20CORE register failed badly"));
    const std::string sip = service.waitEvent("register failed badly");
    EXPECT_NE(std::string::npos, sip.find(R"("name":"log","objectId":"softphone")")) << sip;
    EXPECT_NE(std::string::npos, sip.find("ERROR")) << sip;
    EXPECT_NE(std::string::npos, sip.find("SIP CORE")) << sip;

    // The media stack's repeats within a minute are dropped, whatever their
    // headers and the blanks in the subsystem's name.
    ASSERT_EQ("ok", service.sdk("log 2 MEDIA%20_STACK 10:00:01;rtp;no packets received"));
    ASSERT_EQ("ok", service.sdk("log 2 MEDIA_STACK 10:00:05;rtp;no packets received"));
    // Its useless lines are dropped at INFO and DEBUG only.
    ASSERT_EQ("ok", service.sdk("log 1 MEDIA_STACK GetMicVolume() failed"));
    // Waiting for this later ERROR line makes sure the earlier lines have been handled before the
    // repeats are counted.
    const std::string last = service.waitEvent("GetMicVolume() failed");
    EXPECT_NE("<no event>", last);
    size_t repeats = 0;
    for (const std::string& event : service.events)
        repeats += event.find("no packets received") != std::string::npos ? 1 : 0;
    EXPECT_EQ(1u, repeats);
}

TEST(CounterPathEngine, ADeregistrationTheSdkNeverConfirmsEndsInTime) {
    CounterPathService service;
    const std::string phone = service.phone();
    const std::string alice = service.account(phone, "alice");
    EXPECT_EQ("true", service.post(alice, "register"));
    EXPECT_EQ(R"("registered")", service.waitProperty(alice, "state", R"("registered")"));
    ASSERT_EQ("ok", service.sdk("silent on"));
    service.newJournal();
    const auto start = std::chrono::steady_clock::now();
    // With the SDK silent, the post blocks until the engine's timeout. The timing checks below
    // bound that wait between 4.5 and 9 seconds.
    EXPECT_EQ("true", service.post(alice, "deregister"));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LT(waited, std::chrono::milliseconds(9000));
    EXPECT_EQ(R"("unregistered")", service.get(alice, "state"));
    EXPECT_EQ(R"({"details":"The SDK did not answer the deregistration in time","what":"Failure"})",
              service.get(alice, "error"));
    // The SDK account is gone all the same.
    EXPECT_EQ((std::vector<std::string>{"AccountManager.disable", "AccountManager.destroy"}), names(service.newJournal()));
}

} // namespace
