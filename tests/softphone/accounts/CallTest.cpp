// Calls over the service's pipes, with the fake engine: their states, the
// client's actions in each state, the engine's reports and DTMF.

#include "W4AccountsTestSupport.h"

#include <gtest/gtest.h>

using W4Test::Softphone;

namespace {

// A service with one registered account, alice (engine account 1), and calls
// of hers in any state.
struct CallRig {
    struct Made {
        std::string object; // the call's object id
        std::string id;     // the engine's call id
    };

    CallRig() {
        phone = service.phone("c");
        account = service.account(phone, "alice");
        service.registerAccount(account, 1);
        service.newRecord();
    }

    Made incoming() {
        const std::string id = std::to_string(++lastIncoming);
        return Made{incoming(id, "sip:bob@127.0.0.1"), id};
    }

    // The object id of the call that the engine's incoming call with that id
    // became, once announced; "<no call>" when it was not.
    std::string incoming(const std::string& id, const std::string& caller) {
        service.report("incoming 1 " + id + " " + caller + " sip:alice@127.0.0.1 " + Softphone::Registrar);
        const std::vector<std::string> events = service.eventsOf(account);
        std::smatch call;
        if (events.size() != 1 ||
            !std::regex_match(events[0], call, std::regex(R"re(.*"data":\["(call-\d+)"\],"name":"incomingCall".*)re")))
            return "<no call>";
        return call[1];
    }

    Made outgoing() {
        const std::string object = Softphone::unquoted(service.post(account, "dial", R"({"username":"100"})"));
        const std::string record = service.newRecord();
        return Made{object, record.substr(record.find_last_of(' ') + 1, record.size() - record.find_last_of(' ') - 2)};
    }

    // A call brought to the state: "calling", "ringing", "outgoing ringing",
    // "accepting", "accepted", "finished", "missed" or "failed".
    Made inState(const std::string& state) {
        Made call;
        if (state == "calling" || state == "outgoing ringing" || state == "failed") {
            call = outgoing();
            if (state == "outgoing ringing")
                service.report("ringing " + call.id);
            if (state == "failed")
                service.report("notfound " + call.id);
        } else {
            call = incoming();
            if (state != "ringing" && state != "missed")
                service.post(call.object, "accept");
            if (state == "accepted" || state == "finished")
                service.report("accepted " + call.id);
            if (state == "finished" || state == "missed")
                service.report("finished " + call.id);
        }
        const std::string name = state == "outgoing ringing" ? "ringing" : state;
        EXPECT_EQ("\"" + name + "\"", service.get(call.object, "state")) << state;
        service.newRecord();
        service.eventsOf(call.object);
        return call;
    }

    // The call's "stateChanged" events up to now.
    std::vector<std::string> states(const std::string& object) {
        std::vector<std::string> names;
        for (const std::string& event : service.eventsOf(object)) {
            std::smatch match;
            if (std::regex_match(event, match, std::regex(R"re(.*"data":\["(\w+)"\],"name":"stateChanged".*)re")))
                names.push_back(match[1]);
            else
                names.push_back(event);
        }
        return names;
    }

    Softphone service;
    std::string phone;
    std::string account;
    int lastIncoming = 10;
};

typedef std::vector<std::string> Names;

} // namespace

TEST(Calls, IncomingCallFromRingingToFinished) {
    CallRig rig;
    Softphone& service = rig.service;
    const CallRig::Made call = rig.incoming();
    EXPECT_EQ(R"("ringing")", service.get(call.object, "state"));
    EXPECT_EQ(R"("incoming")", service.get(call.object, "direction"));
    EXPECT_EQ(R"("sip:bob@127.0.0.1")", service.get(call.object, "caller"));
    EXPECT_EQ(R"("sip:alice@127.0.0.1")", service.get(call.object, "callee"));
    EXPECT_EQ("null", service.get(call.object, "error"));
    service.report("duration " + call.id + " 42");
    EXPECT_EQ("42", service.get(call.object, "duration"));

    // "accepting" comes before the answer; the engine confirms "accepted".
    EXPECT_EQ("true", service.post(call.object, "accept", R"({"ignored":1})"));
    EXPECT_EQ(Softphone::event(call.object, "stateChanged", R"(["accepting"])"), service.events.at(0));
    EXPECT_EQ("acceptCall " + call.id + "\n", service.newRecord());
    service.report("accepted " + call.id);
    EXPECT_EQ((Names{"accepting", "accepted"}), rig.states(call.object));
    EXPECT_EQ("false", service.post(call.object, "accept"));

    // DTMF: digits, "*" and "#" only; a JSON number arrives as its text.
    EXPECT_EQ("true", service.post(call.object, "dtmf", R"("12#")"));
    EXPECT_EQ("true", service.post(call.object, "dtmf", "123"));
    EXPECT_EQ("true", service.post(call.object, "dtmf", R"("*0")"));
    EXPECT_EQ("sendDtmf " + call.id + " 12#\nsendDtmf " + call.id + " 123\nsendDtmf " + call.id + " *0\n",
              service.newRecord());
    for (const std::string digits : {R"("1a")", R"("1 2")"}) {
        EXPECT_EQ("false", service.post(call.object, "dtmf", digits)) << digits;
        EXPECT_EQ(Softphone::error("Unsupported DTMF format"), service.get(call.object, "error"));
    }
    const std::pair<std::string, std::string> notTexts[] = {
        {"true", "must be a text, not true or false"},
        {R"({"digits":"1"})", "must be a text, not an object or list"},
        {"null", "must be a text, not null"},
        {"", "is missing; it must be a text"},
    };
    for (const auto& args : notTexts) {
        const std::string answer = service.request(call.object, "dtmf", "post", args.first);
        EXPECT_EQ(service.errorFrame(R"(dtmf: the argument \"args\" )" + args.second), answer) << args.first;
    }
    EXPECT_EQ("", service.newRecord());
    EXPECT_EQ(R"("accepted")", service.get(call.object, "state"));
    // An engine failure of DTMF leaves the call as it is.
    service.report("fail sendDtmf 1");
    EXPECT_EQ("false", service.post(call.object, "dtmf", R"("5")"));
    EXPECT_EQ(Softphone::error("Failure"), service.get(call.object, "error"));
    EXPECT_EQ(R"("accepted")", service.get(call.object, "state"));
    service.newRecord();

    EXPECT_EQ("true", service.post(call.object, "hangup"));
    EXPECT_EQ("hangupCall " + call.id + "\n", service.newRecord());
    EXPECT_EQ(R"("accepted")", service.get(call.object, "state"));
    service.report("finished " + call.id);
    service.report("finished " + call.id);
    EXPECT_EQ(Names{"finished"}, rig.states(call.object));

    // The ended call is still the account's last call and keeps answering...
    EXPECT_EQ("\"" + call.object + "\"", service.get(rig.account, "lastCall"));
    EXPECT_EQ(R"("finished")", service.get(call.object, "state"));
    EXPECT_EQ(R"("sip:bob@127.0.0.1")", service.get(call.object, "caller"));
    EXPECT_EQ("false", service.post(call.object, "hangup"));
    // ...until another call takes its place.
    const CallRig::Made next = rig.incoming();
    EXPECT_NE("<no call>", next.object);
    const std::string gone = service.request(call.object, "state", "get");
    EXPECT_EQ(service.errorFrame("Unknown objectId"), gone);
    EXPECT_EQ(0, service.stop());
}

TEST(Calls, EachActionOnlyInItsStates) {
    struct Action {
        std::string name;
        std::string args;
        std::string engineRequest; // with the call id before it
        Names states;              // where the action is allowed
    };
    const Action actions[] = {
        {"accept", "", "acceptCall", {"ringing", "outgoing ringing"}},
        {"decline", "", "rejectCall 603", {"calling", "ringing", "outgoing ringing", "accepting"}},
        {"forbid", "", "rejectCall 403", {"calling", "ringing", "outgoing ringing", "accepting"}},
        {"tryAnotherAccount", "", "rejectCall 499", {"calling", "ringing", "outgoing ringing", "accepting"}},
        {"hangup", "", "hangupCall", {"accepted"}},
        {"dtmf", R"("1")", "sendDtmf 1", {"accepted"}},
    };
    const Names states = {"calling",  "ringing",  "outgoing ringing", "accepting",
                          "accepted", "finished", "missed",           "failed"};

    CallRig rig;
    Softphone& service = rig.service;
    for (const Action& action : actions) {
        for (const std::string& state : states) {
            const CallRig::Made call = rig.inState(state);
            const std::string error = service.get(call.object, "error");
            const bool allowed = std::find(action.states.begin(), action.states.end(), state) != action.states.end();
            const std::string what = action.name + " in " + state;

            EXPECT_EQ(allowed ? "true" : "false", service.post(call.object, action.name, action.args)) << what;
            const std::string request = action.engineRequest;
            const std::string expected =
                request.substr(0, request.find(' ')) + " " + call.id +
                (request.find(' ') == std::string::npos ? "" : request.substr(request.find(' ')));
            EXPECT_EQ(allowed ? expected + "\n" : "", service.newRecord()) << what;
            // A refused action leaves the error as it was.
            EXPECT_EQ(error, service.get(call.object, "error")) << what;
            const Names changes = rig.states(call.object);
            EXPECT_EQ(allowed && action.name == "accept" ? Names{"accepting"} : Names{}, changes) << what;
            service.report("finished " + call.id);
        }
    }
    EXPECT_EQ(0, service.stop());
}

TEST(Calls, AnEndedCallKeepsWhyItEndedAfterARefusedDtmf) {
    // Each way a call ends with a reason: the engine's end for a reason of
    // an answered call (finished) and of one never answered (missed), and a
    // callee not found (failed).
    const struct {
        std::string state;
        std::string report; // after the call's number
    } cases[] = {
        {"finished", " 1 the%20answer%20names%20no%20usable%20media%20address"},
        {"missed", " 1 the%20caller%20went%20away"},
        {"failed", ""},
    };
    CallRig rig;
    Softphone& service = rig.service;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        CallRig::Made call;
        if (c.state == "failed") {
            call = rig.inState("failed");
        } else {
            call = rig.incoming();
            if (c.state == "finished") {
                service.post(call.object, "accept");
                service.report("accepted " + call.id);
            }
            service.report("finished " + call.id + c.report);
        }
        ASSERT_EQ("\"" + c.state + "\"", service.get(call.object, "state"));
        const std::string error = service.get(call.object, "error");
        ASSERT_NE("null", error);
        service.newRecord();
        EXPECT_EQ("false", service.post(call.object, "dtmf", R"("1")"));
        EXPECT_EQ("", service.newRecord());
        EXPECT_EQ(error, service.get(call.object, "error"));
        EXPECT_EQ("false", service.post(call.object, "hangup"));
        EXPECT_EQ(error, service.get(call.object, "error"));
    }
    EXPECT_EQ(0, service.stop());
}

TEST(Calls, EngineReports) {
    struct Case {
        std::string state;
        Names reports;
        Names changes;
    };
    const Case cases[] = {
        {"calling", {"ringing", "ringing", "accepted", "accepted", "finished"}, {"ringing", "accepted", "finished"}},
        // A peer may answer without a provisional response.
        {"calling", {"accepted"}, {"accepted"}},
        {"calling", {"finished"}, {"finished"}},
        {"calling", {"notfound", "ringing", "accepted", "finished"}, {"failed"}},
        // Callee not found and declined end the call in any active state.
        {"outgoing ringing", {"notfound", "finished"}, {"failed"}},
        {"ringing", {"accepted", "ringing", "notfound"}, {"failed"}},
        {"accepting", {"notfound", "accepted"}, {"failed"}},
        {"accepted", {"notfound", "finished"}, {"failed"}},
        {"calling", {"declined", "ringing", "accepted"}, {"finished"}},
        {"outgoing ringing", {"declined", "accepted"}, {"finished"}},
        {"ringing", {"finished", "declined"}, {"missed"}},
        {"ringing", {"declined", "finished"}, {"finished"}},
        {"accepting", {"accepted", "declined"}, {"accepted", "finished"}},
        {"accepted", {"finished", "accepted"}, {"finished"}},
    };
    CallRig rig;
    Softphone& service = rig.service;
    for (const Case& c : cases) {
        const CallRig::Made call = rig.inState(c.state);
        for (const std::string& report : c.reports)
            service.report(report + " " + call.id);
        EXPECT_EQ(c.changes, rig.states(call.object)) << c.state << " " << c.reports.front();
        service.report("finished " + call.id);
    }

    // Callee not found: the call fails with the callee in the details.
    const CallRig::Made missing = rig.inState("failed");
    EXPECT_EQ(Softphone::error("Account is not found", "sip:100@127.0.0.1 contact is not found on the server"),
              service.get(missing.object, "error"));

    // A call answered straight away can be hung up.
    const CallRig::Made answered = rig.inState("calling");
    service.report("accepted " + answered.id);
    EXPECT_EQ("true", service.post(answered.object, "hangup"));
    EXPECT_EQ("hangupCall " + answered.id + "\n", service.newRecord());
    service.report("finished " + answered.id);

    // Reports for calls the service does not know change nothing.
    service.report("finished 4242");
    EXPECT_EQ(R"("finished")", service.get(answered.object, "state"));
    EXPECT_EQ(0, service.stop());
}

TEST(Calls, AFailedEngineRequestFailsTheCall) {
    struct Case {
        std::string state;
        std::string action;
        std::string operation;
    };
    const Case cases[] = {
        {"ringing", "accept", "acceptCall"},
        {"ringing", "decline", "rejectCall"},
        {"calling", "tryAnotherAccount", "rejectCall"},
        {"accepted", "hangup", "hangupCall"},
    };
    CallRig rig;
    Softphone& service = rig.service;
    for (const Case& c : cases) {
        const CallRig::Made call = rig.inState(c.state);
        service.report("fail " + c.operation + " 1");
        EXPECT_EQ("false", service.post(call.object, c.action)) << c.action;
        EXPECT_EQ(Softphone::error("Failure"), service.get(call.object, "error")) << c.action;
        const Names expected = c.action == "accept" ? Names{"accepting", "failed"} : Names{"failed"};
        EXPECT_EQ(expected, rig.states(call.object)) << c.action;
        // Later reports leave the failed call alone.
        service.report("accepted " + call.id);
        service.report("finished " + call.id);
        EXPECT_EQ(Names{}, rig.states(call.object)) << c.action;
        EXPECT_EQ(R"("failed")", service.get(call.object, "state"));
    }
    EXPECT_EQ(0, service.stop());
}

TEST(Calls, ACallEndedByTheEngineFreesTheAccountAndItsEngineId) {
    CallRig rig;
    Softphone& service = rig.service;

    // Callee not found after ringing: the call fails and the account dials again.
    const CallRig::Made ringing = rig.inState("outgoing ringing");
    service.report("notfound " + ringing.id);
    EXPECT_EQ(Names{"failed"}, rig.states(ringing.object));
    EXPECT_EQ(Softphone::error("Account is not found", "sip:100@127.0.0.1 contact is not found on the server"),
              service.get(ringing.object, "error"));
    const CallRig::Made next = rig.outgoing();
    EXPECT_TRUE(std::regex_match(next.object, std::regex(R"(call-\d+)"))) << next.object;
    EXPECT_EQ("null", service.get(rig.account, "error"));

    // Declined while calling: the call finishes and incoming calls are admitted.
    service.report("declined " + next.id);
    EXPECT_EQ(Names{"finished"}, rig.states(next.object));
    const CallRig::Made incoming = rig.incoming();
    EXPECT_NE("<no call>", incoming.object);
    EXPECT_EQ("", service.newRecord());
    service.report("finished " + incoming.id);

    // The engine reuses the id of a call whose callee was not found: the new
    // incoming call is announced.
    const CallRig::Made failed = rig.inState("failed");
    const std::string reused = rig.incoming(failed.id, "sip:carol@127.0.0.1");
    ASSERT_NE("<no call>", reused);
    EXPECT_NE(failed.object, reused);
    EXPECT_EQ(R"("sip:carol@127.0.0.1")", service.get(reused, "caller"));
    EXPECT_EQ("true", service.post(reused, "accept"));
    EXPECT_EQ("acceptCall " + failed.id + "\n", service.newRecord());

    // So is one that reuses the id of a call whose engine request failed and
    // that the engine never reported ended.
    service.report("fail hangupCall 1");
    service.report("accepted " + failed.id);
    EXPECT_EQ("false", service.post(reused, "hangup"));
    EXPECT_EQ(R"("failed")", service.get(reused, "state"));
    service.newRecord();
    EXPECT_NE("<no call>", rig.incoming(failed.id, "sip:dave@127.0.0.1"));
    EXPECT_EQ("", service.newRecord());
    service.report("finished " + failed.id);

    // A repeated report of a live incoming call still makes no second call.
    const CallRig::Made live = rig.incoming();
    EXPECT_EQ("<no call>", rig.incoming(live.id, "sip:bob@127.0.0.1"));
    EXPECT_EQ(R"("ringing")", service.get(live.object, "state"));
    EXPECT_EQ(0, service.stop());
}

TEST(Calls, TextThatIsNotUtf8ReachesTheClientWithReplacementCharacters) {
    CallRig rig;
    Softphone& service = rig.service;
    const std::string call = rig.incoming("77", "sip:Ren\xE9@127.0.0.1");
    ASSERT_NE("<no call>", call);
    EXPECT_EQ(R"("sip:Ren\ufffd@127.0.0.1")", service.get(call, "caller"));
    EXPECT_EQ(R"("sip:alice@127.0.0.1")", service.get(call, "callee"));
    EXPECT_EQ(0, service.stop());
}
