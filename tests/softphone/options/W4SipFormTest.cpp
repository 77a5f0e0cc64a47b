#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "W4SipForm.h"

namespace {

using W4::Options::SipForm::addressError;
using W4::Options::SipForm::isIPv6Address;
using W4::Options::SipForm::userError;

struct Case {
    std::string text;
    std::string error; // empty: of a good form
};

// A literal such as "dave\0eve" would end at the NUL when turned into a std::string, so the raw
// byte is added as a one-character string between the two parts.
std::string withByte(const std::string& before, char c, const std::string& after) {
    return before + std::string(1, c) + after;
}

TEST(SipFormTest, UserNames) {
    // The start of the message for a character the user part takes only %-escaped; each case
    // closes it with that byte's hex and ")", so ":" ends with "(%3A)".
    const std::string escapedOnly = "\", which a SIP user name takes only %-escaped (%";
    // %-escapes of printable bytes pass, including "%C3%B6", while the same bytes raw fail as
    // non-ASCII. An escaped control byte is reported in upper-case hex, so "%0d" gives "%0D". The
    // scheme is reported as written, so "SIPS:" keeps its case.
    const std::vector<Case> cases = {
        {"alice", ""},
        {"100", ""},
        {"+4930123456", ""},
        {"*21#", ""},
        {"a.b-c_d!e~f*g'h(i)j", ""},
        {"a&b=c+d$e,f;g?h/i", ""},
        {"al%69ce", ""},
        {"j%C3%B6rg", ""},
        {"a%20b", ""},
        // The class of bytes that would end or break the request's lines.
        {"", "username is empty"},
        {"alice\n", "username holds a control character (0x0A)"},
        {"bob\r\nX-Injected: yes", "username holds a control character (0x0D)"},
        {withByte("dave", '\0', "eve"), "username holds a control character (0x00)"},
        {"a\tb", "username holds a control character (0x09)"},
        {withByte("a", '\x1b', "b"), "username holds a control character (0x1B)"},
        {withByte("a", '\x7f', ""), "username holds a control character (0x7F)"},
        {" alice", "username holds a space"},
        {"alice ", "username holds a space"},
        {"al ice", "username holds a space"},
        {"j\xc3\xb6rg", "username holds a byte that is not ASCII (0xC3)"},
        // Escapes: two hex digits, and not of a control character.
        {"a%0d%0aX:y", "username holds an escaped control character (%0D)"},
        {"a%00", "username holds an escaped control character (%00)"},
        {"a%7F", "username holds an escaped control character (%7F)"},
        {"a%", "username holds a \"%\" that is not followed by two hex digits"},
        {"a%4", "username holds a \"%\" that is not followed by two hex digits"},
        {"a%zz", "username holds a \"%\" that is not followed by two hex digits"},
        // What the user part takes only escaped, or not at all.
        {"alice@pbx.talvo.com", "username holds \"@\": give the user name alone, without a domain"},
        {"sip:alice", "username starts with the scheme \"sip:\": give the user name alone"},
        {"SIPS:alice", "username starts with the scheme \"SIPS:\": give the user name alone"},
        {"alice:secret", "username holds \":" + escapedOnly + "3A)"},
        {"<alice>", "username holds \"<" + escapedOnly + "3C)"},
        {"\"alice\"", "username holds \"\"" + escapedOnly + "22)"},
        {"a\\b", "username holds \"\\" + escapedOnly + "5C)"},
        {"a[1]", "username holds \"[" + escapedOnly + "5B)"},
        {"a{b}", "username holds \"{" + escapedOnly + "7B)"},
        {"a|b", "username holds \"|" + escapedOnly + "7C)"},
    };
    // The expected message comes first, so a failure shows the table's text against what userError
    // returned.
    for (const Case& c : cases)
        EXPECT_EQ(c.error, userError("username", c.text)) << c.text;
    // The field is named as given.
    EXPECT_EQ("callee holds a space", userError("callee", "a b"));
}

TEST(SipFormTest, ServerAddresses) {
    const std::string alone = ": give the host and port alone";
    const std::string parameter = "domain holds \";\", which starts a URI parameter" + alone;
    // The port text is quoted between these two pieces; an empty port after ":" quotes nothing,
    // and "70000" fails for being above 65535.
    const std::string badPort = "domain's port \"";
    const std::string notANumber = "\" is not a number from 1 to 65535";
    // A trailing dot, an underscore, mixed case, and a bare or bracketed IPv6 address with a "%25"
    // zone are accepted, but "%" in a host name is refused. The user part is quoted in "alice@",
    // but not in the case of 40 letters. A second ":" is refused unless the text is an IPv6
    // address.
    const std::vector<Case> cases = {
        {"pbx.talvo.com", ""},
        {"pbx.talvo.com:5061", ""},
        {"PBX.Example.NET.", ""},
        {"127.0.0.1:5060", ""},
        {"sip_1.example.net", ""},
        {"localhost", ""},
        {"[::1]:5060", ""},
        {"[fe80::1%25eth0]", ""},
        {"2001:db8::1", ""},
        // Bytes that break a request's lines, or its URIs.
        {"", "domain is empty"},
        {"pbx.talvo.com\n", "domain holds a control character (0x0A)"},
        {"pbx\r\n.talvo.com", "domain holds a control character (0x0D)"},
        {withByte("127.0.0.1", '\0', ".talvo.com"), "domain holds a control character (0x00)"},
        {withByte("pbx", '\x7f', ".talvo.com"), "domain holds a control character (0x7F)"},
        {"pbx.talvo.com ", "domain holds a space"},
        {" pbx.talvo.com", "domain holds a space"},
        {"pbx.t\xc3\xa4lvo.com", "domain holds a byte that is not ASCII (0xC3)"},
        // A URI where a host belongs: the scheme, the user part, parameters
        // and headers are named.
        {"sip:pbx.example.net:5060", "domain starts with the scheme \"sip:\"" + alone},
        {"sip:pbx.example.net", "domain starts with the scheme \"sip:\"" + alone},
        {"sips:127.0.0.1:5061", "domain starts with the scheme \"sips:\"" + alone},
        {"SIP:127.0.0.1", "domain starts with the scheme \"SIP:\"" + alone},
        {"sip:127.0.0.1:5060;lr", "domain starts with the scheme \"sip:\"" + alone},
        {"https://pbx.example.net", "domain starts with the scheme \"https://\"" + alone},
        {"alice@pbx.example.net", "domain has a user part (\"alice@\")" + alone},
        {std::string(40, 'a') + "@pbx.example.net", "domain has a user part" + alone},
        {"127.0.0.1;x=.talvo.com", parameter},
        {"127.0.0.1;transport=tcp", parameter},
        {"127.0.0.1:5060;maddr=10.0.0.1", parameter},
        {"pbx.talvo.com;lr", parameter},
        {"127.0.0.1?x=.talvo.com", "domain holds \"?\", which starts URI headers" + alone},
        // Characters no host name holds.
        {"pbx.talvo.com/", "domain holds \"/\", which a host name cannot hold"},
        {"<pbx.talvo.com>", "domain holds \"<\", which a host name cannot hold"},
        {"pbx,talvo.com", "domain holds \",\", which a host name cannot hold"},
        {"pbx%2etalvo.com", "domain holds \"%\", which a host name cannot hold"},
        {"[::1/64]", "domain holds \"/\" in its brackets, which an IPv6 address cannot hold"},
        {"pbx.talvo.com:5060:5060", "domain holds more than one \":\" and is not an IPv6 address"},
        // The forms a server's address had to have before.
        {"pbx.talvo.com:", badPort + notANumber},
        {"pbx.talvo.com:abc", badPort + "abc" + notANumber},
        {"pbx.talvo.com:70000", badPort + "70000" + notANumber},
        {":5060", "domain has no host before its port"},
        {"[]:5060", "domain has no host before its port"},
        {"[::1", "domain has no \"]\" after its \"[\""},
        {"[::1]5060", "domain has text after its \"]\" that is not a port"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error, addressError("domain", c.text)) << c.text;
    // The same rule under another field name: the scheme is what this proxy text is refused for,
    // though it also ends in ";lr".
    EXPECT_EQ("proxy starts with the scheme \"sip:\"" + alone, addressError("proxy", "sip:127.0.0.1:5060;lr"));
}

TEST(SipFormTest, IPv6AddressesAreTold) {
    // IPv6 is recognised with or without brackets, with a port, and with a zone written raw or as
    // "%25"; an IPv4 address with a port, a host name and empty text are not IPv6.
    for (const char* address : {"[::1]:5060", "[::1]", "::1", "2001:db8::1", "fe80::1%eth0", "[fe80::1%25eth0]:5060"})
        EXPECT_TRUE(isIPv6Address(address)) << address;
    for (const char* address : {"127.0.0.1:5060", "pbx.talvo.com", ""})
        EXPECT_FALSE(isIPv6Address(address)) << address;
}

} // namespace
