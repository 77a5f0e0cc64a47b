// What the client names for SIP messages, on the engines "pjsip" and
// "counterpath", over the service's pipes: user names, domains and proxies
// of a form their place in a SIP message does not allow are refused by
// name before anything is sent, and an account's options are in force
// whenever "account" answers it.

#include "W4CpRawCaller.h"
#include "W4RawSipPeer.h"

#include <cstdio>

#include <gtest/gtest.h>

using namespace CounterPathSip;
using W4Test::RawSipPeer;
using W4Test::SipMessage;

namespace {

// The text as a JSON string, quotes included.
std::string json(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The "error" property of a refusal for a wrong form.
std::string failure(const std::string& details) {
    return R"({"details":)" + json(details) + R"(,"what":"Failure"})";
}

std::string createPhone(CallService& service, const std::string& engine) {
    return FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + engine + R"(","version":"1.4090.0"})"));
}

const std::string alone = ": give the host and port alone";
const std::string parameter = "holds \";\", which starts a URI parameter" + alone;

class ClientTexts : public testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(BothEngines, ClientTexts, testing::Values("pjsip", "counterpath"));

} // namespace

// A pasted name, a registrar typed as a SIP address, a URI parameter that
// makes a domain end in an allowed one: "account" answers null with the
// field and its mistake named, and the registrar receives nothing, also
// after "register" of whatever was answered.
TEST_P(ClientTexts, AnAccountsTextsOfAWrongFormAreRefusedByNameAndNothingIsSent) {
    RawSipPeer registrar;
    ASSERT_TRUE(registrar.bound());
    CallService service;
    const std::string phone = createPhone(service, GetParam());
    ASSERT_EQ(0u, phone.find("phone-")) << phone;
    const std::string at = registrar.address();
    struct Case {
        std::string username, domain, proxy, details;
    };
    const Case cases[] = {
        {"alice\n", at, "", "username holds a control character (0x0A)"},
        {"bob\r\nX-Injected: yes", at, "", "username holds a control character (0x0D)"},
        {std::string("dave\0eve", 8), at, "", "username holds a control character (0x00)"},
        {"\talice", at, "", "username holds a control character (0x09)"},
        {"alice\x7f", at, "", "username holds a control character (0x7F)"},
        {"alice ", at, "", "username holds a space"},
        {"al%0D%0Aice", at, "", "username holds an escaped control character (%0D)"},
        {"alice@" + at, at, "", "username holds \"@\": give the user name alone, without a domain"},
        {"alice", at + "\r\nX-Injected: yes", "", "domain holds a control character (0x0D)"},
        {"alice", "127.0.0.1\n:" + std::to_string(registrar.port()), "", "domain holds a control character (0x0A)"},
        {"alice", "sip:" + at, "", "domain starts with the scheme \"sip:\"" + alone},
        {"alice", "sips:" + at, "", "domain starts with the scheme \"sips:\"" + alone},
        {"alice", "alice@" + at, "", "domain has a user part (\"alice@\")" + alone},
        // Each of these ends in ".talvo.com", which the pattern of allowed
        // domains takes.
        {"alice", at + ";x=.talvo.com", "", "domain " + parameter},
        {"alice", at + ";transport=udp;x=.talvo.com", "", "domain " + parameter},
        {"alice", at + ";maddr=127.0.0.1;x=.talvo.com", "", "domain " + parameter},
        {"alice", at + "?x=.talvo.com", "", "domain holds \"?\", which starts URI headers" + alone},
        {"alice", at, "sip:" + at + ";lr", "proxy starts with the scheme \"sip:\"" + alone},
        {"alice", at, at + ";lr", "proxy " + parameter},
        {"alice", at, at + "\n", "proxy holds a control character (0x0A)"},
        {"alice", at, "bob@" + at, "proxy has a user part (\"bob@\")" + alone},
    };
    for (const Case& c : cases) {
        const std::string args = R"({"username":)" + json(c.username) + R"(,"password":"secret","domain":)" +
                                 json(c.domain) + R"(,"protocol":"udp")" +
                                 (c.proxy.empty() ? std::string() : R"(,"proxy":)" + json(c.proxy)) + "}";
        const std::string account = service.post(phone, "account", args);
        EXPECT_EQ("null", account) << args;
        EXPECT_EQ(failure(c.details), service.get(phone, "error")) << args;
        if (account != "null")
            service.post(FakeEngineService::unquoted(account), "register");
    }
    SipMessage message;
    EXPECT_FALSE(registrar.receive(message, std::chrono::seconds(3))) << message.text;
    // A good account at the same registrar sends its REGISTER there.
    const std::string account = service.account(phone, "alice", "secret", at, "udp");
    ASSERT_EQ(0u, account.find("account-")) << account;
    EXPECT_EQ("true", service.post(account, "register"));
    EXPECT_TRUE(registrar.waitFor(message, std::chrono::seconds(10),
                                  [](const SipMessage& m) { return m.method() == "REGISTER"; }));
    EXPECT_EQ(0, service.stop());
}

// A dial of a pasted name, or to a domain with a parameter or a user part:
// null with the field named, and no INVITE leaves.
TEST_P(ClientTexts, ADialsTextsOfAWrongFormAreRefusedByNameAndNothingIsSent) {
    RawSipPeer registrar;
    RawSipPeer callee;
    ASSERT_TRUE(registrar.bound() && callee.bound());
    CallService service;
    const std::string phone = createPhone(service, GetParam());
    const std::string account = service.account(phone, "alice", "secret", registrar.address(), "udp");
    ASSERT_EQ(0u, account.find("account-")) << account;
    ASSERT_EQ("true", service.post(account, "register"));
    SipMessage request;
    ASSERT_TRUE(registrar.waitFor(request, std::chrono::seconds(10),
                                  [](const SipMessage& m) { return m.method() == "REGISTER"; }));
    const std::string contact = request.header("Contact");
    registrar.send(request.fromPort, W4Test::responseHead(request, "SIP/2.0 200 OK", "r") + "Contact: " + contact +
                                         ";expires=3600\nContent-Length: @\n\n");
    ASSERT_TRUE(service.waitState(account, "registered"));

    const std::string at = callee.address();
    struct Case {
        std::string username, domain, error;
    };
    const Case cases[] = {
        {"bob\n", at, failure("username holds a control character (0x0A)")},
        {"bob\r\nX-Injected: yes", at, failure("username holds a control character (0x0D)")},
        {std::string("dave\0eve", 8), at, failure("username holds a control character (0x00)")},
        {" bob", at, failure("username holds a space")},
        {"bob@" + at, at, failure("username holds \"@\": give the user name alone, without a domain")},
        {"bob", at + "\r\nX-Injected: yes", failure("domain holds a control character (0x0D)")},
        {"bob", at + ";transport=tcp", failure("domain " + parameter)},
        {"bob", "sip:" + at, failure("domain starts with the scheme \"sip:\"" + alone)},
        {"bob", "carol@" + at, failure("domain has a user part (\"carol@\")" + alone)},
        // The transports are IPv4 only: an IPv6 host is refused as an
        // account's domain is, in any of its forms.
        {"bob", "2001:db8::1", failure("domain is an IPv6 address: IPv6 hosts are not supported")},
        {"bob", "[::1]:5060", failure("domain is an IPv6 address: IPv6 hosts are not supported")},
        {"bob", "[::1]", failure("domain is an IPv6 address: IPv6 hosts are not supported")},
        {"", "::ffff:127.0.0.1", failure("domain is an IPv6 address: IPv6 hosts are not supported")},
    };
    for (const Case& c : cases) {
        const std::string args = R"({"username":)" + json(c.username) + R"(,"domain":)" + json(c.domain) + "}";
        EXPECT_EQ("null", service.post(account, "dial", args)) << args;
        EXPECT_EQ(c.error, service.get(account, "error")) << args;
    }
    SipMessage message;
    EXPECT_FALSE(callee.receive(message, std::chrono::seconds(3))) << message.text;
    // The same callee of a good form is called on the engine that places
    // calls.
    const std::string call = service.post(account, "dial", R"({"username":"bob","domain":")" + at + "\"}");
    if (GetParam() == "pjsip") {
        EXPECT_EQ(0u, call.find("\"call-")) << call;
        EXPECT_TRUE(callee.waitFor(message, std::chrono::seconds(10),
                                   [](const SipMessage& m) { return m.method() == "INVITE"; }));
    } else {
        EXPECT_EQ("null", call);
        EXPECT_EQ(R"({"details":"","what":"Outcoming call creation is failed"})", service.get(account, "error"));
    }
    EXPECT_EQ(0, service.stop());
}

// A dial with an empty user name calls the host alone: the INVITE's
// request line and To name the host (and port) with no user part, on the
// engine that places calls; the other answers as for any dial.
TEST_P(ClientTexts, ADialOfAnEmptyUserNameCallsTheHostAlone) {
    RawSipPeer registrar;
    RawSipPeer callee;
    ASSERT_TRUE(registrar.bound() && callee.bound());
    CallService service;
    const std::string phone = createPhone(service, GetParam());
    const std::string account = service.account(phone, "alice", "secret", registrar.address(), "udp");
    ASSERT_EQ(0u, account.find("account-")) << account;
    ASSERT_EQ("true", service.post(account, "register"));
    SipMessage request;
    ASSERT_TRUE(registrar.waitFor(request, std::chrono::seconds(10),
                                  [](const SipMessage& m) { return m.method() == "REGISTER"; }));
    registrar.send(request.fromPort, W4Test::responseHead(request, "SIP/2.0 200 OK", "r") + "Contact: " +
                                         request.header("Contact") + ";expires=3600\nContent-Length: @\n\n");
    ASSERT_TRUE(service.waitState(account, "registered"));

    const std::string at = callee.address();
    const std::string call = service.post(account, "dial", R"({"username":"","domain":")" + at + "\"}");
    if (GetParam() != "pjsip") {
        EXPECT_EQ("null", call);
        EXPECT_EQ(R"({"details":"","what":"Outcoming call creation is failed"})", service.get(account, "error"));
        EXPECT_EQ(0, service.stop());
        return;
    }
    ASSERT_EQ(0u, call.find("\"call-")) << call << " " << service.get(account, "error");
    EXPECT_EQ("null", service.get(account, "error"));
    SipMessage invite;
    ASSERT_TRUE(callee.waitFor(invite, std::chrono::seconds(10),
                               [](const SipMessage& m) { return m.method() == "INVITE"; }));
    EXPECT_EQ(0u, invite.text.rfind("INVITE sip:" + at + ";transport=UDP SIP/2.0\r\n", 0)) << invite.text;
    // pjsip leaves the port and the transport out of From and To.
    EXPECT_EQ("sip:127.0.0.1", invite.header("To")) << invite.text;
    EXPECT_EQ("\"sip:" + at + ";transport=UDP\"", service.get(FakeEngineService::unquoted(call), "callee"));
    EXPECT_EQ(0, service.stop());
}

// A registered account posted again with another protocol: refused, naming
// it, and the registration stays on its transport; deregistered, the account
// takes the protocol and the registrar sees its REGISTER over it.
TEST_P(ClientTexts, AProtocolSwitchOfARegisteredAccountIsRefusedUntilItIsDeregistered) {
    Rig rig({}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    const auto overTcp = [](const Kamailio::Register& r) { return r.user == "alice" && r.protocol == "tcp"; };
    ASSERT_FALSE(rig.kamailio.registers().empty());
    EXPECT_EQ("udp", rig.kamailio.registers().back().protocol);

    EXPECT_EQ("null", rig.service.account(rig.phone, "alice", "secret", rig.kamailio.address(), "tcp"));
    EXPECT_EQ(failure("the account is registered, so its protocol cannot change: deregister it first"),
              rig.service.get(rig.phone, "error"));
    EXPECT_EQ("true", rig.service.post(rig.account, "register"));
    EXPECT_EQ(R"("registered")", rig.service.get(rig.account, "state"));
    EXPECT_FALSE(rig.kamailio.waitRegisters(1, overTcp, std::chrono::seconds(3)));

    ASSERT_EQ("true", rig.service.post(rig.account, "deregister"));
    ASSERT_TRUE(rig.service.waitState(rig.account, "unregistered"));
    EXPECT_EQ(rig.account, rig.service.account(rig.phone, "alice", "secret", rig.kamailio.address(), "tcp"));
    EXPECT_EQ("null", rig.service.get(rig.phone, "error"));
    ASSERT_EQ("true", rig.service.post(rig.account, "register"));
    EXPECT_TRUE(rig.service.waitState(rig.account, "registered")) << rig.kamailio.log();
    EXPECT_TRUE(rig.kamailio.waitRegisters(1, overTcp)) << rig.kamailio.log();
    EXPECT_EQ("tcp", rig.kamailio.registers().back().protocol);
    EXPECT_EQ(0, rig.service.stop());
}
