// Accounts over the service's pipes, with the fake engine: creation per
// context, registration, incoming-call admission, dialling, heartbeat and
// RTCP-XR.

#include "W4AccountsTestSupport.h"
#include "W4DigestSupport.h"

#include <gtest/gtest.h>

using W4Test::Softphone;

namespace {

// The service answers with JSON text, so these are the literal JSON words that post and get
// return.
const std::string Null = "null";
const std::string True = "true";
const std::string False = "false";

} // namespace

TEST(Accounts, OneAccountPerOptionsAndContext) {
    Softphone service;
    // Trace-level file logging makes the account-creation line that the log check at the end looks
    // for get written.
    EXPECT_EQ(True, service.post("softphone", "setLogLevel", R"({"file":"trace"})"));
    const std::string phone = service.phone("c1");
    const std::string other = service.phone("c2");

    const std::string digest = W4Test::makeDigest("alice", "secret");
    const std::string account = service.unquoted(service.post(
        phone, "account",
        R"({"username":"alice","digest":")" + digest + R"(","domain":"127.0.0.1","protocol":"udp","proxy":"p"})"));
    EXPECT_TRUE(std::regex_match(account, std::regex(R"(account-\d+)"))) << account;
    EXPECT_EQ(Null, service.get(phone, "error"));
    EXPECT_EQ(R"("alice")", service.get(account, "username"));
    EXPECT_EQ(R"("127.0.0.1")", service.get(account, "domain"));
    EXPECT_EQ(R"("p")", service.get(account, "proxy"));
    EXPECT_EQ(R"("unregistered")", service.get(account, "state"));
    EXPECT_EQ(Null, service.get(account, "error"));
    EXPECT_EQ(Null, service.get(account, "lastCall"));

    // The decrypted digest is the password: the clear one names the same account.
    const std::string same =
        R"({"username":"alice","password":"secret","domain":"127.0.0.1","protocol":"tcp","proxy":"p"})";
    // Same username, password, domain and proxy with "tcp" instead of "udp" still yields the first
    // account, because it is unregistered and takes the new protocol.
    EXPECT_EQ("\"" + account + "\"", service.post(phone, "account", same));

    // Another context may not share it; the first context's account stays.
    EXPECT_EQ(Null, service.post(other, "account", same));
    EXPECT_EQ(Softphone::error("Account exists in another context",
                               "it is not allowed to share an account between different contexts"),
              service.get(other, "error"));
    EXPECT_EQ(Null, service.get(phone, "error"));
    EXPECT_EQ(R"("alice")", service.get(account, "username"));

    // Another password makes another account.
    const std::string second = service.unquoted(
        service.post(other, "account",
                     R"({"username":"alice","password":"other","domain":"127.0.0.1","protocol":"udp","proxy":"p"})"));
    EXPECT_TRUE(std::regex_match(second, std::regex(R"(account-\d+)"))) << second;
    EXPECT_NE(account, second);
    EXPECT_EQ(Null, service.get(other, "error"));

    // Options that do not parse leave their status; the next success clears it.
    EXPECT_EQ(Null, service.post(phone, "account", R"({"username":"bob"})"));
    EXPECT_EQ(Softphone::error("Some mandatory parameters are absent",
                               "password or digest, domain and protocol are not specified"),
              service.get(phone, "error"));
    // "00" is present as a digest but cannot be deciphered, which gets its own detail text.
    EXPECT_EQ(Null, service.post(phone, "account",
                                 R"({"username":"bob","digest":"00","domain":"127.0.0.1","protocol":"udp"})"));
    EXPECT_EQ(Softphone::error("Some mandatory parameters are absent", "the digest could not be deciphered"),
              service.get(phone, "error"));
    EXPECT_NE(Null, service.post(phone, "account", Softphone::accountOptions("bob")));
    EXPECT_EQ(Null, service.get(phone, "error"));

    // A map is required.
    const std::pair<std::string, std::string> notMaps[] = {
        {R"("alice")", "must be an object, not a text or number"},
        {"true", "must be an object, not true or false"},
        {"", "is missing; it must be an object"},
    };
    for (const auto& args : notMaps) {
        const std::string answer = service.request(phone, "account", "post", args.first);
        EXPECT_EQ(service.errorFrame(R"(account: the argument \"args\" )" + args.second), answer) << args.first;
    }
    // The method is "account"; there is no "createAccount".
    EXPECT_EQ(Null, service.post(phone, "createAccount", same));
    EXPECT_EQ(0, service.stop());
    // No account was registered, so the fake engine saw no createAccount or registerAccount.
    EXPECT_EQ("initialize\nrefreshDevices\ndestroy\n", service.record());

    // Neither passwords nor digests reach the log.
    const std::string log =
        W4Test::commandOutput("find '" + (service.dir / "logs").string() + "' -type f -exec zcat -f {} +");
    EXPECT_NE(std::string::npos, log.find("alice@127.0.0.1:p, password exists"));
    EXPECT_EQ(std::string::npos, log.find("secret"));
    EXPECT_EQ(std::string::npos, log.find(digest));
}

TEST(Accounts, RegistrationStatesAndTheirEvents) {
    Softphone service;
    const std::string phone = service.phone("c");
    const std::string account = service.account(phone, "alice");
    // newRecord returns the engine calls made since its previous call; calling it here discards
    // those made during setup.
    service.newRecord();
    const auto stateChanged = [&](const std::string& state) {
        return Softphone::event(account, "stateChanged", "[\"" + state + "\"]");
    };

    // "deregister" of an account that never registered changes nothing.
    EXPECT_EQ(True, service.post(account, "deregister"));
    EXPECT_EQ(Null, service.get(account, "error"));

    // The request: "registering" comes before the answer.
    EXPECT_EQ(True, service.post(account, "register", R"({"any":"argument"})"));
    EXPECT_EQ(stateChanged("registering"), service.events.at(0));
    // The engine account is created on the first register only, and the fake engine numbers engine
    // accounts from 1.
    EXPECT_EQ("createAccount alice@127.0.0.1 1\nregisterAccount 1\n", service.newRecord());
    EXPECT_EQ(R"("registering")", service.get(account, "state"));
    // Drains the account's pending events so that the next check sees only new ones.
    service.eventsOf(account);

    // Asked again while registering or registered: nothing happens.
    EXPECT_EQ(True, service.post(account, "register"));
    service.report("registered 1 127.0.0.1:5060");
    EXPECT_EQ(R"("registered")", service.get(account, "state"));
    // A renewal through another registrar address emits no second stateChanged and makes no engine
    // call.
    service.report("registered 1 127.0.0.1:5061");
    EXPECT_EQ(True, service.post(account, "register"));
    EXPECT_EQ(std::vector<std::string>{stateChanged("registered")}, service.eventsOf(account));
    EXPECT_EQ("", service.newRecord());

    // The renewal's registrar is the one incoming calls must come from.
    service.report("incoming 1 7 sip:bob@127.0.0.1 sip:alice@127.0.0.1 127.0.0.1:5060");
    EXPECT_EQ("rejectCall 7 403\n", service.newRecord());
    service.report("incoming 1 8 sip:bob@127.0.0.1 sip:alice@127.0.0.1 127.0.0.1:5061");
    EXPECT_NE("<no event>", service.nextEvent(account));
    service.report("finished 8");

    // Deregistration removes the engine account; its report reaches no account.
    EXPECT_EQ(True, service.post(account, "deregister"));
    EXPECT_EQ("deregisterAccount 1 0\n", service.newRecord());
    // Report texts are percent-encoded, since fields are separated by spaces.
    service.report("unregistered 1 10 Normally%20unregistered");
    EXPECT_EQ(R"("unregistered")", service.get(account, "state"));
    EXPECT_EQ(Null, service.get(account, "error"));
    EXPECT_EQ(std::vector<std::string>{stateChanged("unregistered")}, service.eventsOf(account));

    // It registers again with a new engine account, and shut-down deregisters it with force.
    EXPECT_EQ(True, service.post(account, "register"));
    // The old engine account was removed, so a new one, 2, is created.
    EXPECT_EQ("createAccount alice@127.0.0.1 2\nregisterAccount 2\n", service.newRecord());
    EXPECT_EQ(0, service.stop());
    EXPECT_EQ("deregisterAccount 2 1\ndestroy\n", service.newRecord());
}

TEST(Accounts, RefusedAndFailedRegistrations) {
    Softphone service;
    const std::string phone = service.phone("c");
    const std::string account = service.account(phone, "alice");
    const auto stateChanged = [&](const std::string& state) {
        return Softphone::event(account, "stateChanged", "[\"" + state + "\"]");
    };
    service.newRecord();

    // The engine cannot make the account: nothing is linked.
    service.report("fail createAccount 9");
    EXPECT_EQ(False, service.post(account, "register"));
    EXPECT_EQ(Softphone::error("Account creation is failed"), service.get(account, "error"));
    EXPECT_EQ((std::vector<std::string>{stateChanged("registering"), stateChanged("unregistered")}),
              service.eventsOf(account));
    EXPECT_EQ("createAccount alice@127.0.0.1\n", service.newRecord());

    // The engine refuses the request: the engine account stays for the next attempt.
    service.report("fail registerAccount 10");
    EXPECT_EQ(False, service.post(account, "register"));
    EXPECT_EQ(Softphone::error("Registration is failed"), service.get(account, "error"));
    EXPECT_EQ((std::vector<std::string>{stateChanged("registering"), stateChanged("unregistered")}),
              service.eventsOf(account));
    EXPECT_EQ("createAccount alice@127.0.0.1 1\nregisterAccount 1\ndisableRtcpXr 1\n", service.newRecord());
    EXPECT_EQ(True, service.post(account, "register"));
    EXPECT_EQ(Null, service.get(account, "error"));
    EXPECT_EQ("registerAccount 1\n", service.newRecord());

    // A reported failure: the status is kept and the engine account removed;
    // the report of that removal is ignored.
    service.report("unregistered 1 10 Forbidden");
    EXPECT_EQ(R"("unregistered")", service.get(account, "state"));
    EXPECT_EQ(Softphone::error("Registration is failed", "Forbidden"), service.get(account, "error"));
    EXPECT_EQ("disableRtcpXr 1\nderegisterAccount 1 0\n", service.newRecord());
    // Engine account 1 was already removed, so this report changes neither the error nor the
    // events.
    service.report("unregistered 1 10 Normally%20unregistered");
    EXPECT_EQ(Softphone::error("Registration is failed", "Forbidden"), service.get(account, "error"));
    EXPECT_EQ((std::vector<std::string>{stateChanged("registering"), stateChanged("unregistered")}),
              service.eventsOf(account));

    // A failed deregistration is kept, yet the account is unlinked.
    EXPECT_EQ(True, service.post(account, "register"));
    // The armed failure hits the deregisterAccount sent by the next deregister, which still
    // answers true.
    service.report("fail deregisterAccount 11");
    EXPECT_EQ(True, service.post(account, "deregister"));
    EXPECT_EQ(Softphone::error("Deregistration is failed"), service.get(account, "error"));
    EXPECT_EQ(R"("unregistered")", service.get(account, "state"));
    // The engine account was unlinked despite the failure, so dialling finds none.
    EXPECT_EQ(Null, service.post(account, "dial", R"({"username":"100"})"));
    EXPECT_EQ(Softphone::error("Account is not found"), service.get(account, "error"));
    EXPECT_EQ("createAccount alice@127.0.0.1 2\nregisterAccount 2\nderegisterAccount 2 0\n", service.newRecord());
    EXPECT_EQ(0, service.stop());
}

TEST(Accounts, IncomingCallAdmission) {
    Softphone service;
    const std::string phone = service.phone("c");
    const std::string alice = service.account(phone, "alice");
    const std::string bob = service.account(phone, "bob");
    const std::string carol = service.account(phone, "carol");
    // Registers alice through the helper with engine account 1; bob and carol become engine
    // accounts 2 and 3 below.
    service.registerAccount(alice, 1);
    EXPECT_EQ(True, service.post(bob, "register")); // stays registering
    service.report("fail registerAccount 10");
    EXPECT_EQ(False, service.post(carol, "register")); // unregistered, engine account kept
    service.newRecord();
    service.eventsOf(bob);
    service.eventsOf(carol);

    struct Case {
        std::string account; // engine account id
        std::string callee;
        std::string registrar;
        std::string rejection; // the code the engine is asked to send; empty: admitted
    };
    const std::string registrar = Softphone::Registrar;
    // Accounts that are not registered reject with 499; a registrar that does not match exactly,
    // or a callee whose scheme or user part differs (case included), rejects with 403; a display
    // name, angle brackets, URI parameters or a port in the callee are still admitted.
    const Case cases[] = {
        {"2", "sip:bob@127.0.0.1", registrar, "499"},   // registering
        {"3", "sip:carol@127.0.0.1", registrar, "499"}, // unregistered
        {"1", "sip:alice@127.0.0.1", "127.0.0.1:5061", "403"},
        {"1", "sip:alice@127.0.0.1", "127.0.0.1", "403"},
        {"1", "sip:alice@127.0.0.1", "", "403"},
        {"1", "sip:Alice@127.0.0.1", registrar, "403"},
        {"1", "sips:alice@127.0.0.1", registrar, "403"},
        {"1", "sip:alice2@127.0.0.1", registrar, "403"},
        {"1", "sip:bob@127.0.0.1", registrar, "403"},
        {"1", "sip:alice@127.0.0.1", registrar, ""},
        {"1", "%22Alice%22%20<sip:alice@127.0.0.1;transport=udp>", registrar, ""},
        {"1", "<sip:alice@127.0.0.1:5070>", registrar, ""},
    };
    // Pre-incremented in the loop, so the cases use call ids 11 to 22.
    int callId = 10;
    for (const Case& c : cases) {
        const std::string id = std::to_string(++callId);
        service.report("incoming " + c.account + " " + id + " sip:dave@127.0.0.1 " + c.callee + " " + c.registrar);
        // Maps the engine account id in the case to the account object that should hold the call.
        const std::string accountObject = c.account == "1" ? alice : c.account == "2" ? bob : carol;
        const std::vector<std::string> events = service.eventsOf(accountObject);
        if (c.rejection.empty()) {
            ASSERT_EQ(1u, events.size()) << c.callee;
            std::smatch call;
            ASSERT_TRUE(std::regex_match(events[0], call,
                                         std::regex(R"re(.*"data":\["(call-\d+)"\],"name":"incomingCall".*)re")))
                << events[0];
            EXPECT_EQ(R"("ringing")", service.get(call[1], "state"));
            EXPECT_EQ(R"("incoming")", service.get(call[1], "direction"));
            EXPECT_EQ(R"("sip:dave@127.0.0.1")", service.get(call[1], "caller"));
            EXPECT_EQ("\"" + call[1].str() + "\"", service.get(accountObject, "lastCall"));
            EXPECT_EQ("", service.newRecord()) << c.callee;
            // While it is active every other call is declined, whatever else is wrong with it.
            service.report("incoming 1 99 sip:dave@127.0.0.1 sip:eve@127.0.0.1 127.0.0.1:9");
            EXPECT_EQ("rejectCall 99 603\n", service.newRecord());
            service.report("finished 99");
            // A ringing incoming call that finishes without being answered ends in "missed".
            service.report("finished " + id);
            EXPECT_EQ(R"("missed")", service.get(call[1], "state"));
        } else {
            EXPECT_EQ(std::vector<std::string>{}, events) << c.callee;
            EXPECT_EQ("rejectCall " + id + " " + c.rejection + "\n", service.newRecord()) << c.callee;
            EXPECT_EQ(Null, service.get(accountObject, "lastCall"));
            service.report("finished " + id);
        }
        // Admission and rejection never set an account error; only carol's earlier registration
        // failure remains.
        EXPECT_EQ(accountObject == carol ? Softphone::error("Registration is failed") : Null,
                  service.get(accountObject, "error"));
    }

    // A call for an engine account that no account holds (one being
    // deregistered, say) is refused at once as for an unregistered account
    // rather than left ringing, and a repeated report makes no second call.
    service.report("incoming 42 50 sip:dave@127.0.0.1 sip:alice@127.0.0.1 " + registrar);
    EXPECT_EQ("rejectCall 50 499\n", service.newRecord());
    service.report("finished 50");
    // The same call id reported twice produces one incomingCall event and no rejection.
    service.report("incoming 1 51 sip:dave@127.0.0.1 sip:alice@127.0.0.1 " + registrar);
    service.report("incoming 1 51 sip:dave@127.0.0.1 sip:alice@127.0.0.1 " + registrar);
    EXPECT_EQ(1u, service.eventsOf(alice).size());
    EXPECT_EQ("", service.newRecord());
    EXPECT_EQ(0, service.stop());
}

TEST(Accounts, Dial) {
    Softphone service;
    const std::string phone = service.phone("c");
    const std::string account = service.account(phone, "alice");

    // No engine account yet.
    EXPECT_EQ(Null, service.post(account, "dial", R"({"username":"100"})"));
    EXPECT_EQ(Softphone::error("Account is not found"), service.get(account, "error"));

    service.registerAccount(account, 1);
    service.newRecord();
    // A callee without a username is refused before the engine is asked.
    EXPECT_EQ(Null, service.post(account, "dial", R"({"domain":"127.0.0.1"})"));
    EXPECT_EQ(Softphone::error("Username is not specified"), service.get(account, "error"));
    EXPECT_EQ(service.errorFrame(R"(dial: the argument \"args\" must be an object, not a text or number)"),
              service.request(account, "dial", "post", R"("100")"));

    // The engine's refusals.
    service.report("fail makeCall 1");
    EXPECT_EQ(Null, service.post(account, "dial", R"({"username":"100"})"));
    EXPECT_EQ(Softphone::error("Failure"), service.get(account, "error"));
    service.report("fail makeCall 0");
    EXPECT_EQ(Null, service.post(account, "dial", R"({"username":"100"})"));
    EXPECT_EQ(Softphone::error("Outcoming call creation is failed"), service.get(account, "error"));
    EXPECT_EQ("makeCall 1 100@127.0.0.1\nmakeCall 1 100@127.0.0.1\n", service.newRecord());
    EXPECT_EQ(Null, service.get(account, "lastCall"));

    // The account's domain stands in for a missing one.
    const std::string call = service.unquoted(service.post(account, "dial", R"({"username":"100"})"));
    EXPECT_TRUE(std::regex_match(call, std::regex(R"(call-\d+)"))) << call;
    EXPECT_EQ(Null, service.get(account, "error"));
    EXPECT_EQ("makeCall 1 100@127.0.0.1 100\n", service.newRecord());
    EXPECT_EQ("\"" + call + "\"", service.get(account, "lastCall"));
    EXPECT_EQ(R"("outcoming")", service.get(call, "direction"));
    EXPECT_EQ(R"("calling")", service.get(call, "state"));
    EXPECT_EQ(R"("sip:100@127.0.0.1")", service.get(call, "callee"));
    EXPECT_EQ(R"("sip:alice@127.0.0.1")", service.get(call, "caller"));

    // One active call at a time, whatever the callee map holds.
    for (const std::string args : {R"({"username":"101"})", R"({"domain":"x"})"}) {
        EXPECT_EQ(Null, service.post(account, "dial", args));
        EXPECT_EQ(Softphone::error("Active call is found"), service.get(account, "error"));
    }
    EXPECT_EQ("", service.newRecord());

    // An outgoing call that finishes ends in "finished", unlike the "missed" of an unanswered
    // incoming call.
    service.report("finished 100");
    EXPECT_EQ(R"("finished")", service.get(call, "state"));
    const std::string next =
        service.unquoted(service.post(account, "dial", R"({"username":"101","domain":"example.org"})"));
    EXPECT_TRUE(std::regex_match(next, std::regex(R"(call-\d+)"))) << next;
    EXPECT_EQ("makeCall 1 101@example.org 101\n", service.newRecord());
    EXPECT_EQ(0, service.stop());
}

TEST(Accounts, RtcpXr) {
    Softphone service;
    const std::string phone = service.phone("c");
    const std::string account = service.account(phone, "alice");
    service.newRecord();

    // Without an engine account.
    EXPECT_EQ(False, service.post(account, "disableRtcpXr"));
    EXPECT_EQ(Softphone::error("Account is not found"), service.get(account, "error"));
    // Nothing happens while unregistered; the answer is the last status.
    EXPECT_EQ(False, service.post(account, "enableRtcpXr", "30"));
    EXPECT_EQ("", service.newRecord());

    service.registerAccount(account, 1);
    service.newRecord();
    // A number and a numeric string are both accepted; repeating interval 30 sends no second
    // enableRtcpXr, so the record holds one.
    EXPECT_EQ(True, service.post(account, "enableRtcpXr", "30"));
    EXPECT_EQ(True, service.post(account, "enableRtcpXr", R"("30")"));
    EXPECT_EQ("enableRtcpXr 1 30\n", service.newRecord());
    // The failed attempt with 40 is not counted as applied, so the retry with 40 reaches the
    // engine again and the record shows it twice.
    service.report("fail enableRtcpXr 1");
    EXPECT_EQ(False, service.post(account, "enableRtcpXr", "40"));
    EXPECT_EQ(Softphone::error("Failure"), service.get(account, "error"));
    EXPECT_EQ(True, service.post(account, "enableRtcpXr", "40"));
    EXPECT_EQ(True, service.post(account, "disableRtcpXr"));
    EXPECT_EQ("enableRtcpXr 1 40\nenableRtcpXr 1 40\ndisableRtcpXr 1\n", service.newRecord());

    // The range is 0 to 4294967295 (2^32 - 1); every rejected form answers with an error frame and
    // leaves the engine untouched.
    const std::pair<std::string, std::string> notNumbers[] = {
        {R"("abc")", "must be a whole number from 0 to 4294967295, not a text"},
        {"-1", R"(must be a whole number from 0 to 4294967295, not \"-1\")"},
        {R"({"interval":30})", "must be a whole number from 0 to 4294967295, not an object or list"},
        {"", "is missing; it must be a whole number from 0 to 4294967295"},
    };
    for (const auto& args : notNumbers) {
        const std::string answer = service.request(account, "enableRtcpXr", "post", args.first);
        EXPECT_EQ(service.errorFrame(R"(enableRtcpXr: the argument \"args\" )" + args.second), answer) << args.first;
    }
    EXPECT_EQ("", service.newRecord());
    EXPECT_EQ(0, service.stop());
}

TEST(Accounts, MissedHeartbeatDeregisters) {
    // A shortened check period, for tests only.
    Softphone service(std::map<std::string, std::string>{{"W4_TEST_HEARTBEAT_MS", "1000"}});
    const std::string phone = service.phone("c");
    const std::string alice = service.account(phone, "alice");
    const std::string bob = service.account(phone, "bob");
    service.registerAccount(alice, 1);
    service.registerAccount(bob, 2);
    // Alice's incoming call 7 is admitted and left ringing, to be dealt with when she is
    // deregistered.
    service.report("incoming 1 7 sip:dave@127.0.0.1 sip:alice@127.0.0.1 " + std::string(Softphone::Registrar));

    // The registration request counts as a heartbeat for the first check.
    const std::string heartbeat = Softphone::event(alice, "heartbeat", "[]");
    EXPECT_EQ(heartbeat, service.waitEvent(heartbeat));
    EXPECT_EQ(Softphone::event(bob, "heartbeat", "[]"), service.waitEvent(Softphone::event(bob, "heartbeat", "[]")));
    // Bob's client keeps answering; Alice's is silent and she is deregistered with force.
    EXPECT_EQ(True, service.post(bob, "heartbeat"));
    const std::string aliceGone = Softphone::event(alice, "stateChanged", R"(["unregistered"])");
    EXPECT_EQ(aliceGone, service.waitEvent(aliceGone));
    EXPECT_TRUE(service.waitRecord("deregisterAccount 1 1"));
    EXPECT_EQ(Softphone::event(bob, "heartbeat", "[]"), service.waitEvent(Softphone::event(bob, "heartbeat", "[]")));
    EXPECT_EQ(R"("registered")", service.get(bob, "state"));

    // Her call is still ringing: a later check declines it.
    EXPECT_TRUE(service.waitRecord("rejectCall 7 603"));
    service.report("declined 7");
    const std::string bobGone = Softphone::event(bob, "stateChanged", R"(["unregistered"])");
    EXPECT_EQ(bobGone, service.waitEvent(bobGone));
    EXPECT_TRUE(service.waitRecord("deregisterAccount 2 1"));
    EXPECT_EQ(0, service.stop());
}

TEST(Accounts, WordsInStringsAreTextsNotLiterals) {
    Softphone service;
    const std::string phone = service.phone("c");
    // A user named "null" with the password "True" is an account like any other.
    const std::string account = service.unquoted(service.post(
        phone, "account", R"({"username":"null","password":"True","domain":"127.0.0.1","protocol":"udp"})"));
    EXPECT_TRUE(std::regex_match(account, std::regex(R"(account-\d+)"))) << account;
    EXPECT_EQ(R"("null")", service.get(account, "username"));
    // So is one whose password is given as empty.
    const std::string open = service.unquoted(
        service.post(phone, "account", R"({"username":"bob","password":"","domain":"127.0.0.1","protocol":"udp"})"));
    EXPECT_TRUE(std::regex_match(open, std::regex(R"(account-\d+)"))) << open;
    EXPECT_EQ(Null, service.get(phone, "error"));

    // A callee named "false" is dialled.
    service.registerAccount(account, 1);
    service.newRecord();
    // The callee "false" stays a text and is dialled; the fake engine answers with call id 100.
    const std::string call = service.unquoted(service.post(account, "dial", R"({"username":"false"})"));
    EXPECT_TRUE(std::regex_match(call, std::regex(R"(call-\d+)"))) << call;
    EXPECT_EQ("makeCall 1 false@127.0.0.1 100\n", service.newRecord());
    EXPECT_EQ(0, service.stop());
}

// The same account posted again with another protocol or other ports: taken
// while the account is unregistered, refused by name while it is registering
// or registered (its registration keeps what it started with), and nothing
// reaches the engine.
TEST(Accounts, AnAccountInRegistrationRefusesAnotherProtocolOrOtherPorts) {
    Softphone service;
    const std::string phone = service.phone("c");
    const std::string account = service.account(phone, "alice");
    const std::string quoted = "\"" + account + "\"";
    service.registerAccount(account, 1);
    service.newRecord();

    struct Case {
        std::string more;
        std::string changed;
    };
    // Each case changes only protocol, SIP ports, RTP ports or all three, and the error names what
    // changed.
    const Case cases[] = {
        {R"(,"protocol":"tcp")", "protocol"},
        {R"(,"protocol":"tls")", "protocol"},
        {R"(,"sip":{"port":5070})", "sip ports"},
        {R"(,"rtp":{"port":20000,"range":10})", "rtp ports"},
        {R"(,"protocol":"tcp","sip":{"port":5070},"rtp":{"port":20000})", "protocol, sip ports and rtp ports"},
    };
    const auto withOptions = [](const std::string& more) {
        return R"({"username":"alice","password":"secret","domain":"127.0.0.1","protocol":"udp")" + more + "}";
    };
    // The second pass re-registers, which creates engine account 2 and leaves it registering,
    // since no registered report follows.
    for (const std::string state : {"registered", "registering"}) {
        if (state == "registering") {
            EXPECT_EQ(True, service.post(account, "deregister"));
            EXPECT_EQ(True, service.post(account, "register"));
            EXPECT_EQ(R"("registering")", service.get(account, "state"));
            service.newRecord();
        }
        for (const Case& c : cases) {
            EXPECT_EQ(Null, service.post(phone, "account", withOptions(c.more))) << state << c.more;
            EXPECT_EQ(Softphone::error("Failure", "the account is " + state + ", so its " + c.changed +
                                                      " cannot change: deregister it first"),
                      service.get(phone, "error"))
                << state << c.more;
            EXPECT_EQ(R"(")" + state + R"(")", service.get(account, "state"));
        }
        // The options it registers with answer the account, also with another
        // RTCP-XR setting (which has methods of its own).
        EXPECT_EQ(quoted, service.post(phone, "account", withOptions("")));
        EXPECT_EQ(Null, service.get(phone, "error"));
        EXPECT_EQ(quoted, service.post(phone, "account", withOptions(R"(,"rtcpXr":{"isEnabled":true})")));
        EXPECT_EQ(True, service.post(account, "register"));
        EXPECT_EQ("", service.newRecord()) << state;
    }

    // Deregistered, it takes them, and registers with a new engine account.
    EXPECT_EQ(True, service.post(account, "deregister"));
    // Once unregistered, "tcp" is taken; the record holds only the non-forced deregistration of
    // engine account 2 from the deregister above it.
    EXPECT_EQ(quoted, service.post(phone, "account", withOptions(R"(,"protocol":"tcp")")));
    EXPECT_EQ(Null, service.get(phone, "error"));
    EXPECT_EQ("deregisterAccount 2 0\n", service.newRecord());
    EXPECT_EQ(True, service.post(account, "register"));
    EXPECT_EQ("createAccount alice@127.0.0.1 3\nregisterAccount 3\n", service.newRecord());

    // An engine account kept after the engine refused a registration
    // request was made with the old options: new ones replace it.
    EXPECT_EQ(True, service.post(account, "deregister"));
    // Makes the next registration's registerAccount fail, leaving engine account 4 created with
    // "tcp" and kept.
    service.report("fail registerAccount 10");
    EXPECT_EQ(False, service.post(account, "register"));
    EXPECT_EQ(R"("unregistered")", service.get(account, "state"));
    service.newRecord();
    // "tcp" equals the current options, so nothing changes and the engine is not called; "tls"
    // differs, so the kept engine account 4 is removed with force and register then creates 5.
    EXPECT_EQ(quoted, service.post(phone, "account", withOptions(R"(,"protocol":"tcp")")));
    EXPECT_EQ("", service.newRecord());
    EXPECT_EQ(quoted, service.post(phone, "account", withOptions(R"(,"protocol":"tls")")));
    EXPECT_EQ("deregisterAccount 4 1\n", service.newRecord());
    EXPECT_EQ(True, service.post(account, "register"));
    EXPECT_EQ("createAccount alice@127.0.0.1 5\nregisterAccount 5\n", service.newRecord());
    EXPECT_EQ(0, service.stop());
}
