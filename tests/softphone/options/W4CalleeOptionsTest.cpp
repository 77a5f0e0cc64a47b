/*
 * Tests how Callee::instance builds a callee from a variant map, mostly decoded from JSON: the
 * user name is required, the domain optional, and both are checked against their SIP forms before
 * a Result is returned. A failure is read from the Result's status as a code, a message and
 * details that name the field; a success holds m_username and m_domain. The last test prints both
 * the whole Result and the callee alone.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "W4CalleeOptions.h"
#include "W4Json.h"

namespace {

using W4::Status;
using W4::Options::Callee;

TEST(CalleeOptionsTest, UserNameIsRequiredAndDomainIsOptional) {
    struct Case {
        const char* json;
        bool parsed;
        const char* username;
        const char* domain;
    };
    // A numeric user name is taken as its text ("100"), letter case is kept, a domain of another
    // type (false, an object) reads as empty and unknown keys are ignored; a missing, boolean,
    // object or null user name gives UsernameNotSpecified.
    const std::vector<Case> cases = {
        {R"({"username": "100"})", true, "100", ""},
        {R"({"username": 100, "domain": "pbx.talvo.com"})", true, "100", "pbx.talvo.com"},
        {R"({"username": "Bob", "domain": "Example.ORG"})", true, "Bob", "Example.ORG"},
        {R"({"username": "*21#", "domain": ""})", true, "*21#", ""},
        {R"({"username": "bob", "domain": false, "other": "ignored"})", true, "bob", ""},
        {R"({"username": "bob", "domain": {"a": "b"}})", true, "bob", ""},
        {R"({})", false, "", ""},
        {R"({"domain": "example"})", false, "", ""},
        {R"({"username": true, "domain": "example"})", false, "", ""},
        {R"({"username": {"a": "b"}})", false, "", ""},
        {R"({"username": null})", false, "", ""},
    };
    for (const Case& c : cases) {
        const W4::Result<Callee> result = Callee::instance(W4::Json::decode(c.json));
        if (c.parsed) {
            ASSERT_TRUE(result.status().isSuccess()) << c.json << ": " << result.status();
            EXPECT_EQ(result.get().m_username, c.username) << c.json;
            EXPECT_EQ(result.get().m_domain, c.domain) << c.json;
        } else {
            // This failure has a fixed message and empty details, unlike the form failures below,
            // whose details name the field and the fault.
            EXPECT_EQ(result.status().code(), Status::UsernameNotSpecified) << c.json;
            EXPECT_EQ(result.status().what(), "Username is not specified") << c.json;
            EXPECT_EQ(result.status().details(), "") << c.json;
        }
    }
}

// An empty name passes Callee::instance here, although W4SipFormTest expects userError to report
// "username is empty" for the same text.
TEST(CalleeOptionsTest, EmptyUserNameIsAccepted) {
    // Built by hand: the JSON reader cannot hand over an empty text.
    const W4::Result<Callee> result = Callee::instance({{"username", std::string()}});
    ASSERT_TRUE(result.status().isSuccess()) << result.status();
    EXPECT_EQ(result.get().m_username, "");
    EXPECT_EQ(result.get().m_domain, "");
}

// The user name and the domain go into the INVITE's request line and To:
// refused, naming the field, when their SIP forms do not allow them
// (W4SipFormTest holds the whole tables).
TEST(CalleeOptionsTest, UserNameAndDomainOfAWrongFormAreRefusedByName) {
    struct Case {
        std::string username;
        std::string domain;
        Status::Code code;
        std::string details;
    };
    // Suffix shared by the scheme, user part and parameter messages, which ask for the host and
    // port alone.
    const std::string alone = ": give the host and port alone";
    // The NUL case is built with an explicit length of 8 so the string keeps "eve" after the zero
    // byte. IPv6 hosts are refused as callee domains even in the forms addressError accepts, and
    // the case with an empty user name shows that the domain's fault is still reported.
    const std::vector<Case> cases = {
        {"bob\n", "", Status::Failure, "username holds a control character (0x0A)"},
        {"bob\r\nX-Injected: yes", "", Status::Failure, "username holds a control character (0x0D)"},
        {std::string("dave\0eve", 8), "", Status::Failure, "username holds a control character (0x00)"},
        {" Bob ", "", Status::Failure, "username holds a space"},
        {"bob@evil.org", "", Status::Failure, "username holds \"@\": give the user name alone, without a domain"},
        {"bob", "pbx.talvo.com\r\nX: y", Status::Failure, "domain holds a control character (0x0D)"},
        {"bob", "Example.ORG ", Status::Failure, "domain holds a space"},
        {"bob", "sip:pbx.talvo.com", Status::Failure, "domain starts with the scheme \"sip:\"" + alone},
        {"bob", "alice@pbx.talvo.com", Status::Failure, "domain has a user part (\"alice@\")" + alone},
        {"bob", "127.0.0.1;transport=tcp", Status::Failure,
         "domain holds \";\", which starts a URI parameter" + alone},
        {"bob", "2001:db8::1", Status::Failure, "domain is an IPv6 address: IPv6 hosts are not supported"},
        {"bob", "[::1]:5060", Status::Failure, "domain is an IPv6 address: IPv6 hosts are not supported"},
        {"", "[2001:db8::1]", Status::Failure, "domain is an IPv6 address: IPv6 hosts are not supported"},
        {"bob", "fe80::1%eth0", Status::Failure, "domain is an IPv6 address: IPv6 hosts are not supported"},
        {"bob", "[127.0.0.1]:5060", Status::Failure,
         "domain has brackets, which only an IPv6 address takes, around a host that is none"},
        {"bob", "[pbx.talvo.com]", Status::Failure,
         "domain has brackets, which only an IPv6 address takes, around a host that is none"},
    };
    for (const Case& c : cases) {
        // The map is built directly, so raw bytes such as CR and NUL reach instance unchanged.
        const W4::Result<Callee> result = Callee::instance({{"username", c.username}, {"domain", c.domain}});
        EXPECT_EQ(result.status().code(), c.code) << c.username << "@" << c.domain;
        EXPECT_EQ(result.status().details(), c.details) << c.username << "@" << c.domain;
    }
}

// A printed Result shows the status as code and details, then the element as user@domain; a callee
// without a domain prints its name followed by "@".
TEST(CalleeOptionsTest, PrintsUserAtDomain) {
    std::ostringstream stream;
    stream << Callee::instance(W4::Json::decode(R"({"username": "100", "domain": "pbx.talvo.com"})"));
    EXPECT_EQ(stream.str(), R"(status=code=0, details="", element=100@pbx.talvo.com)");

    std::ostringstream noDomain;
    noDomain << Callee::instance(W4::Json::decode(R"({"username": "100"})")).get();
    EXPECT_EQ(noDomain.str(), "100@");
}

} // namespace
