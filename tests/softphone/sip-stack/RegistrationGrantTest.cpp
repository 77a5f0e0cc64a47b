// What a registrar grants, against both engines over the service's pipes: a
// raw registrar of the test's own answers the account's REGISTER with a 200
// that grants no time, one that grants 2^31 s and more, one whose Contacts
// do not list the account's binding as asked (none, a star, only others), or
// a 2xx other than 200.

#include "W4EngineRig.h"

#include <csignal>
#include <tuple>

#include <gtest/gtest.h>

using W4Test::CallService;
using W4Test::EngineService;
using W4Test::RawSipPeer;
using W4Test::SipMessage;

namespace {

// Registers a new UDP account of the rig with the peer as registrar,
// answering its first REGISTER with a grant of expires; the account's id.
std::string registerWith(EngineService& rig, RawSipPeer& registrar, const std::string& expires) {
    const std::string account = rig.service.account(rig.phone, "alice", "secret", registrar.address(), "udp");
    if (rig.service.post(account, "register") != "true")
        return std::string();
    SipMessage reg;
    if (!registrar.waitFor(reg, std::chrono::seconds(10), [](const SipMessage& m) { return m.method() == "REGISTER"; }))
        return std::string();
    registrar.send(reg.fromPort, W4Test::registered(reg, expires));
    return account;
}

bool sawState(const CallService& service, const std::string& account, const std::string& state) {
    const std::string event =
        R"({"event":{"data":[")" + state + R"("],"name":"stateChanged","objectId":")" + account + R"("}})";
    for (const std::string& e : service.events)
        if (e == event)
            return true;
    return false;
}

} // namespace

class RegistrationGrant : public ::testing::TestWithParam<std::string> {};

// A 200 with Expires 0 (and expires=0 on the Contact) leaves no binding: the
// account never reads "registered" and carries the reason.
TEST_P(RegistrationGrant, NoTimeGrantedIsAFailedRegistration) {
    EngineService rig(GetParam());
    RawSipPeer registrar;
    ASSERT_TRUE(registrar.bound());
    const std::string account = registerWith(rig, registrar, "0");
    ASSERT_FALSE(account.empty());
    CallService& service = rig.service;
    EXPECT_TRUE(service.waitState(account, "unregistered", std::chrono::seconds(10)));
    EXPECT_FALSE(sawState(service, account, "registered"));
    EXPECT_EQ(R"("unregistered")", service.get(account, "state"));
    EXPECT_EQ(R"({"details":"Registration granted no time","what":"Registration is failed"})",
              service.get(account, "error"));
    EXPECT_EQ(0, service.stop());
}

// Grants of 2^31 s and more are refreshed no later than the 3600 s asked
// for: never at a wrapped or negative delay (no burst of REGISTERs), never
// not at all.
TEST_P(RegistrationGrant, HugeGrantsAreRefreshedAtTheIntervalAskedFor) {
    for (const char* grant : {"4294967295", "2147483648"}) {
        SCOPED_TRACE(grant);
        EngineService rig(GetParam());
        RawSipPeer registrar;
        ASSERT_TRUE(registrar.bound());
        const std::string account = registerWith(rig, registrar, grant);
        ASSERT_FALSE(account.empty());
        CallService& service = rig.service;
        ASSERT_TRUE(service.waitState(account, "registered", std::chrono::seconds(10)));
        EXPECT_TRUE(W4Test::waitUntil(
            [&] { return service.logText().find("will re-register in 3600 seconds") != std::string::npos; },
            std::chrono::seconds(10), std::chrono::milliseconds(200)))
            << service.logText();
        EXPECT_EQ(std::string::npos, service.logText().find("will re-register in -"));
        // No REGISTER follows at once.
        SipMessage again;
        EXPECT_FALSE(registrar.waitFor(again, std::chrono::seconds(3),
                                       [](const SipMessage& m) { return m.method() == "REGISTER"; }))
            << again.text;
        EXPECT_EQ(R"("registered")", service.get(account, "state"));
        EXPECT_EQ(0, service.stop());
    }
}

INSTANTIATE_TEST_SUITE_P(SipStack, RegistrationGrant, ::testing::Values("pjsip", "counterpath"));

namespace {

// An answer to a REGISTER (asking for 3600 s) whose status line, Contacts
// (in "@ours@" the account's Contact as it sent it) and Expires header are
// the case's, and what both engines make of it. Only a 200 registers; they
// keep pjsua's reading of the time it grants: the time granted to the
// account's own Contact; when none of the Contacts is its own, that of the
// only Contact (a registrar that rewrote it), else the Expires header, else
// the time asked for. A star names no binding. Any other 2xx is a refusal
// with its reason phrase; a binding it made (it grants time) is taken back
// with an un-REGISTER and never refreshed.
struct ContactCase {
    const char* name;
    const char* status; // the status line
    const char* contacts;
    const char* expires; // the Expires header, or nullptr for none
    const char* state;
    const char* granted; // the time read as granted, for "registered"
    const char* details; // the error's details, for "unregistered"
    bool unregisters;    // the account takes back the binding the answer made
};

const char* const NoTime = "Registration granted no time";

// A refusal whose reason phrase runs on: the client is told its start.
const std::string LongRefusal = "SIP/2.0 403 " + std::string(3000, 'x');
const std::string LongRefusalStart = std::string(256, 'x') + "...";

const ContactCase ContactCases[] = {
    {"NoContact", "SIP/2.0 200 OK", "", "1200", "registered", "1200", nullptr, false},
    {"NoContactNoExpires", "SIP/2.0 200 OK", "", nullptr, "registered", "3600", nullptr, false},
    {"NoContactExpiresZero", "SIP/2.0 200 OK", "", "0", "unregistered", nullptr, NoTime, false},
    {"StarAlone", "SIP/2.0 200 OK", "Contact: *\n", "1200", "registered", "1200", nullptr, false},
    {"OursThenStar", "SIP/2.0 200 OK", "Contact: @ours@;expires=600\nContact: *\n", "1200", "registered", "600",
     nullptr, false},
    {"StarThenOurs", "SIP/2.0 200 OK", "Contact: *\nContact: @ours@;expires=600\n", "1200", "registered", "600",
     nullptr, false},
    {"OnlyAnother", "SIP/2.0 200 OK", "Contact: <sip:bob@127.0.0.1:5999>;expires=900\n", "1200", "registered", "900",
     nullptr, false},
    {"TwoOthers", "SIP/2.0 200 OK", "Contact: <sip:bob@127.0.0.1:5999>;expires=900\nContact: <sip:carol@127.0.0.1:5998>;expires=800\n",
     "1200", "registered", "1200", nullptr, false},
    {"OursExpiredAmongOthers", "SIP/2.0 200 OK",
     "Contact: <sip:bob@127.0.0.1:5999>;expires=900\nContact: @ours@;expires=0\n"
     "Contact: <sip:carol@127.0.0.1:5998>;expires=800\n",
     "1200", "registered", "1200", nullptr, false},
    // Other 2xx: refusals, whatever they grant.
    {"AcceptedNoContact", "SIP/2.0 202 Accepted", "", "1200", "unregistered", nullptr, "Accepted", true},
    {"AcceptedShortGrant", "SIP/2.0 202 Accepted Later", "Contact: @ours@;expires=4\n", "4", "unregistered", nullptr,
     "Accepted Later", true},
    {"NoNotificationOurs", "SIP/2.0 204 No Notification", "Contact: @ours@;expires=600\n", "600", "unregistered",
     nullptr, "No Notification", true},
    {"AcceptedNoTime", "SIP/2.0 202 Accepted", "Contact: @ours@;expires=0\n", "0", "unregistered", nullptr,
     "Accepted", false},
    // A refusal with no reason phrase is told by its code's standard text,
    // or by its number.
    {"AcceptedNoPhrase", "SIP/2.0 202 ", "Contact: @ours@;expires=600\n", "600", "unregistered", nullptr, "Accepted",
     true},
    {"UnknownNoPhrase", "SIP/2.0 299 ", "Contact: @ours@;expires=600\n", "600", "unregistered", nullptr,
     "299, with no reason phrase", true},
    {"LongPhrase", LongRefusal.c_str(), "", nullptr, "unregistered", nullptr, LongRefusalStart.c_str(), false},
};

std::string contactAnswer(const SipMessage& request, const ContactCase& form) {
    std::string contacts = form.contacts;
    const std::string ours = request.header("Contact");
    for (size_t at = contacts.find("@ours@"); at != std::string::npos; at = contacts.find("@ours@", at + ours.size()))
        contacts.replace(at, 6, ours);
    return W4Test::responseHead(request, form.status, "reg-1") + contacts +
           (form.expires ? std::string("Expires: ") + form.expires + "\n" : std::string()) + "Content-Length: @\n\n";
}

// The URI of the request's first Contact.
std::string contactUri(const SipMessage& request) {
    const std::string contact = request.header("Contact");
    const size_t start = contact.find('<');
    return start == std::string::npos ? contact : contact.substr(start + 1, contact.find('>', start) - start - 1);
}

using ContactParam = std::tuple<std::string, int>;

std::string contactCaseName(const ::testing::TestParamInfo<ContactParam>& info) {
    return std::get<0>(info.param) + ContactCases[std::get<1>(info.param)].name;
}

} // namespace

class RegistrationContacts : public ::testing::TestWithParam<ContactParam> {};

// Both engines give the account the same state and read the same time from
// a 200 whose Contacts do not list the account's binding as asked, and the
// same refusal from any other 2xx, which leaves no binding; a star, which
// only a request may carry, crashes neither SIP stack.
TEST_P(RegistrationContacts, BothEnginesReadTheAnswerAlike) {
    const ContactCase& form = ContactCases[std::get<1>(GetParam())];
    EngineService rig(std::get<0>(GetParam()));
    RawSipPeer registrar;
    ASSERT_TRUE(registrar.bound());
    CallService& service = rig.service;
    const pid_t sip = rig.sipProcess();
    ASSERT_GT(sip, 0);
    const std::string account = service.account(rig.phone, "alice", "secret", registrar.address(), "udp");
    ASSERT_EQ("true", service.post(account, "register"));
    SipMessage reg;
    ASSERT_TRUE(registrar.waitFor(reg, std::chrono::seconds(10), [](const SipMessage& m) { return m.method() == "REGISTER"; }));
    ASSERT_TRUE(registrar.send(reg.fromPort, contactAnswer(reg, form)));

    EXPECT_TRUE(service.waitState(account, form.state, std::chrono::seconds(10))) << service.get(account, "error");
    EXPECT_EQ("\"" + std::string(form.state) + "\"", service.get(account, "state"));
    if (form.granted) {
        EXPECT_EQ("null", service.get(account, "error"));
        const std::string granted = std::string("will re-register in ") + form.granted + " seconds";
        EXPECT_TRUE(W4Test::waitUntil([&] { return service.logText().find(granted) != std::string::npos; },
                                      std::chrono::seconds(10), std::chrono::milliseconds(200)))
            << granted;
    } else {
        EXPECT_FALSE(sawState(service, account, "registered"));
        EXPECT_EQ(R"({"details":")" + std::string(form.details) + R"(","what":"Registration is failed"})",
                  service.get(account, "error"));
    }
    if (form.unregisters) {
        // The binding the answer made is taken back (Expires 0 for the
        // Contact registered), and nothing refreshes it: watched past the
        // time a refresh of the shortest grant (4 s) would come.
        const auto ofAlice = [](const SipMessage& m) {
            return m.method() == "REGISTER" && m.header("From").find("alice") != std::string::npos;
        };
        const std::string contact = contactUri(reg);
        SipMessage unreg;
        ASSERT_TRUE(registrar.waitFor(unreg, std::chrono::seconds(5), ofAlice)) << "no un-REGISTER";
        EXPECT_EQ("0", unreg.header("Expires")) << unreg.text;
        EXPECT_EQ(contact, contactUri(unreg)) << unreg.text;
        ASSERT_TRUE(registrar.send(unreg.fromPort, W4Test::responseHead(unreg, "SIP/2.0 200 OK", "reg-1") +
                                                       "Expires: 0\nContent-Length: @\n\n"));
        SipMessage later;
        EXPECT_FALSE(registrar.waitFor(later, std::chrono::seconds(8), [&](const SipMessage& m) {
            return ofAlice(m) && m.header("CSeq") != unreg.header("CSeq");
        })) << later.text;
        EXPECT_EQ(R"("unregistered")", service.get(account, "state"));
    }
    // The SIP stack still runs: the same process, which still answers.
    EXPECT_EQ(0, ::kill(sip, 0));
    EXPECT_EQ(sip, rig.sipProcess());
    const std::string second = service.account(rig.phone, "bob", "secret", registrar.address(), "udp");
    EXPECT_EQ("true", service.post(second, "register"));
    EXPECT_TRUE(registrar.waitFor(reg, std::chrono::seconds(10), [](const SipMessage& m) {
        return m.method() == "REGISTER" && m.header("From").find("bob") != std::string::npos;
    }));
    EXPECT_EQ(0, service.stop());
}

INSTANTIATE_TEST_SUITE_P(SipStack, RegistrationContacts,
                         ::testing::Combine(::testing::Values("pjsip", "counterpath"),
                                            ::testing::Range(0, static_cast<int>(std::size(ContactCases)))),
                         contactCaseName);
