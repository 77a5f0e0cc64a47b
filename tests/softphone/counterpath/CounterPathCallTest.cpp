// Incoming calls under the "counterpath" engine over the service's pipes: the
// SDK's conversations as the client sees them, and what the engine tells the
// SDK in return.

#include "W4CounterPathTestSupport.h"

#include <gtest/gtest.h>

using W4Test::CounterPathService;

namespace {

// A service with alice registered, and her incoming calls.
struct CallRig {
    CallRig() {
        phone = service.phone();
        alice = service.account(phone, "alice");
        EXPECT_EQ("true", service.post(alice, "register"));
        EXPECT_EQ(R"("registered")", service.waitProperty(alice, "state", R"("registered")"));
        service.eventsOf(alice);
    }

    struct Call {
        std::string object;       // the call's object id
        std::string conversation; // the SDK's conversation
    };

    // A call from bob; "secure" offers encrypted audio.
    Call incoming(const std::string& secure = std::string()) {
        Call call;
        const std::string reply = service.sdk("incoming alice sip:bob@127.0.0.1 " + secure);
        EXPECT_EQ(0u, reply.find("ok ")) << reply;
        call.conversation = reply.substr(3);
        const std::string event = service.waitEvent(R"("name":"incomingCall")");
        std::smatch match;
        if (std::regex_search(event, match, std::regex(R"re("data":\["(call-\d+)"\])re")))
            call.object = match[1];
        return call;
    }

    // The call's "stateChanged" names up to now.
    std::vector<std::string> states(const std::string& object) {
        std::vector<std::string> names;
        for (const std::string& event : service.eventsOf(object)) {
            std::smatch match;
            names.push_back(std::regex_search(event, match, std::regex(R"re("data":\["(\w+)"\],"name":"stateChanged")re"))
                                ? std::string(match[1])
                                : event);
        }
        return names;
    }

    // Waits until the call has the state.
    std::string waitState(const Call& call, const std::string& state) {
        return service.waitProperty(call.object, "state", "\"" + state + "\"");
    }

    CounterPathService service;
    std::string phone;
    std::string alice;
};

TEST(CounterPathCalls, AnIncomingCallIsAcceptedAndEncryptedAsTheCallerOffered) {
    CallRig rig;
    struct Case {
        std::string offer;
        std::string encryption;
    };
    for (const Case& c : std::vector<Case>{{"", R"("encryption":{"mode":1,"secure":false,"cryptoSuites":[1,2]})"},
                                           {"secure", R"("encryption":{"mode":2,"secure":true,"cryptoSuites":[1,2]})"}}) {
        rig.service.newJournal();
        const CallRig::Call call = rig.incoming(c.offer);
        ASSERT_EQ(0u, call.object.find("call-")) << c.offer;
        EXPECT_EQ(R"("sip:bob@127.0.0.1")", rig.service.get(call.object, "caller"));
        EXPECT_EQ(R"("sip:alice@127.0.0.1")", rig.service.get(call.object, "callee"));
        EXPECT_EQ(R"("incoming")", rig.service.get(call.object, "direction"));
        EXPECT_EQ(R"("ringing")", rig.service.get(call.object, "state"));
        // The SDK was told to ring.
        EXPECT_FALSE(rig.service.waitJournal(R"("call":"ConversationManager.sendRinging")").empty());

        EXPECT_EQ("true", rig.service.post(call.object, "accept"));
        EXPECT_EQ(R"("accepted")", rig.waitState(call, "accepted"));
        EXPECT_EQ((std::vector<std::string>{"accepting", "accepted"}), rig.states(call.object));
        const auto media = rig.service.calls("ConversationManager.configureMedia");
        ASSERT_EQ(1u, media.size());
        EXPECT_EQ(R"({"call":"ConversationManager.configureMedia","args":{"conversation":)" + call.conversation +
                      R"(,"media":{"mediaType":1,"direction":1,"videoRole":0,)" + c.encryption +
                      R"(,"bandwidth":0,"localPort":-1,"remotePort":-1,"payloadType":-1}}})",
                  media[0]);

        // The caller hangs up.
        EXPECT_EQ("ok", rig.service.sdk("end " + call.conversation + " bye"));
        EXPECT_EQ(R"("finished")", rig.waitState(call, "finished"));
    }
}

TEST(CounterPathCalls, MediaChangeRequestsAreAcceptedWithTheOfferedEncryptionAndTheCallLastsFromItsAnswer) {
    CallRig rig;
    const CallRig::Call call = rig.incoming("secure");
    // The call lasts from its answer, as on the pjsip engine: 0 while it rings.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ("0", rig.service.get(call.object, "duration"));
    const auto accepted = std::chrono::steady_clock::now();
    EXPECT_EQ("true", rig.service.post(call.object, "accept"));
    EXPECT_EQ(R"("accepted")", rig.waitState(call, "accepted"));
    const int early = std::stoi(rig.service.get(call.object, "duration"));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - accepted).count(),
              early);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_LE(1, std::stoi(rig.service.get(call.object, "duration")));
    rig.service.newJournal();
    EXPECT_EQ("ok", rig.service.sdk("media " + call.conversation));
    const std::string line = rig.service.waitJournal(R"("call":"ConversationManager.configureMedia")");
    EXPECT_NE(std::string::npos, line.find(R"("mode":2,"secure":true)")) << line;
}

TEST(CounterPathCalls, TheClientDeclinesOrHangsUp) {
    CallRig rig;
    // Declined while ringing: the SDK rejects with 603 and the call is
    // finished, as on the pjsip engine.
    const CallRig::Call declined = rig.incoming();
    rig.service.newJournal();
    EXPECT_EQ("true", rig.service.post(declined.object, "decline"));
    const auto rejects = rig.service.calls("ConversationManager.reject");
    ASSERT_EQ(1u, rejects.size());
    EXPECT_NE(std::string::npos, rejects[0].find(R"("sipCode":603)"));
    EXPECT_EQ(R"("finished")", rig.waitState(declined, "finished"));

    // Forbidden: 403, and the call is missed.
    const CallRig::Call forbidden = rig.incoming();
    rig.service.newJournal();
    EXPECT_EQ("true", rig.service.post(forbidden.object, "forbid"));
    EXPECT_NE(std::string::npos, rig.service.calls("ConversationManager.reject").at(0).find(R"("sipCode":403)"));
    EXPECT_EQ(R"("missed")", rig.waitState(forbidden, "missed"));

    // Hung up once accepted.
    const CallRig::Call call = rig.incoming();
    EXPECT_EQ("true", rig.service.post(call.object, "accept"));
    EXPECT_EQ(R"("accepted")", rig.waitState(call, "accepted"));
    rig.service.newJournal();
    EXPECT_EQ("true", rig.service.post(call.object, "hangup"));
    EXPECT_EQ(1u, rig.service.calls("ConversationManager.end").size());
    EXPECT_EQ(R"("finished")", rig.waitState(call, "finished"));
    rig.states(call.object);
}

TEST(CounterPathCalls, TheCallerWithdrawsOrHangsUpWhileItRings) {
    CallRig rig;
    // The caller's CANCEL, a BYE or any other end of a ringing call by the
    // other side: missed, as on the pjsip engine.
    const CallRig::Call cancelled = rig.incoming();
    EXPECT_EQ("ok", rig.service.sdk("end " + cancelled.conversation + " cancel"));
    EXPECT_EQ(R"("missed")", rig.waitState(cancelled, "missed"));
    const CallRig::Call missed = rig.incoming();
    EXPECT_EQ("ok", rig.service.sdk("end " + missed.conversation + " bye"));
    EXPECT_EQ(R"("missed")", rig.waitState(missed, "missed"));
}

// The account's registration is lost while a call is up, and the account
// manager lets its SDK account go: the call's events still reach the
// client, so that its hang-up ends it, and the next call of the account,
// registered again, is offered to the client.
TEST(CounterPathCalls, ACallThatOutlivesItsAccountEndsAndTheNextCallIsOffered) {
    CallRig rig;
    const CallRig::Call call = rig.incoming();
    EXPECT_EQ("true", rig.service.post(call.object, "accept"));
    EXPECT_EQ(R"("accepted")", rig.waitState(call, "accepted"));
    rig.service.newJournal();
    EXPECT_EQ("ok", rig.service.sdk("status alice 3 0 Connection lost"));
    EXPECT_EQ(R"("unregistered")", rig.service.waitProperty(rig.alice, "state", R"("unregistered")"));
    rig.service.waitJournal(R"("call":"AccountManager.destroy")");
    EXPECT_EQ(R"("accepted")", rig.service.get(call.object, "state"));
    EXPECT_EQ("true", rig.service.post(call.object, "hangup"));
    EXPECT_EQ(R"("finished")", rig.waitState(call, "finished"));

    EXPECT_EQ("true", rig.service.post(rig.alice, "register"));
    EXPECT_EQ(R"("registered")", rig.service.waitProperty(rig.alice, "state", R"("registered")"));
    const CallRig::Call next = rig.incoming();
    ASSERT_EQ(0u, next.object.find("call-")) << next.object;
    EXPECT_EQ(R"("ringing")", rig.service.get(next.object, "state"));
    rig.service.newJournal();
    EXPECT_EQ("true", rig.service.post(next.object, "decline"));
    EXPECT_NE(std::string::npos, rig.service.calls("ConversationManager.reject").at(0).find(R"("sipCode":603)"));
}

TEST(CounterPathCalls, SendsDtmfAsToneCodesAndPlacesNoCalls) {
    CallRig rig;
    // Calls are incoming only.
    rig.service.newJournal();
    EXPECT_EQ("null", rig.service.post(rig.alice, "dial", R"({"username":"100"})"));
    EXPECT_EQ(R"({"details":"","what":"Outcoming call creation is failed"})", rig.service.get(rig.alice, "error"));
    EXPECT_TRUE(rig.service.newJournal().empty());

    const CallRig::Call call = rig.incoming();
    EXPECT_EQ("true", rig.service.post(call.object, "accept"));
    EXPECT_EQ(R"("accepted")", rig.waitState(call, "accepted"));
    rig.service.newJournal();
    EXPECT_EQ("true", rig.service.post(call.object, "dtmf", R"("12*#0")"));
    std::vector<std::string> tones;
    for (const std::string& line : rig.service.calls("ConversationManager.sendDtmf")) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(line, match, std::regex(R"re("tones":"([\d ]+)","playLocally":1)re"))) << line;
        tones.push_back(match[1]);
    }
    // The request's tones, taken together.
    EXPECT_EQ((std::vector<std::string>{"1 2 10 11 0"}), tones);
}

} // namespace
