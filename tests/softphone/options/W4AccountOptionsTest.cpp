/*
 * Tests of W4::Options::Account::instance, which turns a decoded JSON map into account options or
 * a W4::Status naming what is missing or wrong. Most tests start from the valid map below, replace
 * one key, parse, and then check either the parsed fields or the status code and its details text.
 * Other tests cover the pieces the parser relies on: PortRange's cutting at the last port, the
 * digest that can stand in for the password, the ordering of accounts, and the printers. Digests
 * come from W4Test::makeDigest, so these tests depend on that helper matching the parser's
 * deciphering.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "W4AccountOptions.h"
#include "W4DigestSupport.h"
#include "W4Json.h"

namespace {

using W4::Status;
using W4::VariantMap;
using W4::Options::Account;
using W4::Options::Transport::PortRange;
using W4::Options::Transport::Protocol;

// The smallest map that parses: it holds all four mandatory keys. Tests copy it and then replace
// or add one key, so that any failure comes from that key alone.
const char* const validJson =
    R"({"username": "alice", "password": "secret", "domain": "pbx.talvo.com", "protocol": "udp"})";

// A thin wrapper, so each test reads as parse(map) and only this function names the factory under
// test.
W4::Result<Account> parse(const VariantMap& map) {
    return Account::instance(map);
}

// The valid map with the keys of json added or replaced.
VariantMap validWith(const std::string& json) {
    // Keys are replaced whole rather than merged: a nested object in json overwrites whatever the
    // valid map held under that key.
    VariantMap map = W4::Json::decode(validJson);
    for (const auto& entry : W4::Json::decode(json))
        map[entry.first] = entry.second;
    return map;
}

// The file-level case is used only by the user-name test. The other tests declare a local Case of
// their own, which hides this one.
struct Case {
    std::string username;
    std::string details;
};

// Renders any value through its operator<<, so the tests can compare the printers' text as a plain
// string.
template <typename T>
std::string printed(const T& value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

// Three conversions are shown here: the number 100 becomes the user name "100", "TLS" is read
// regardless of letter case, and the unknown key is skipped. The sip range runs from 5060 over 10
// ports, so it ends at 5060+10-1 = 5069. The rtp entry has no range, so its range defaults to 1.
TEST(AccountOptionsTest, ValidMapGivesEveryField) {
    const W4::Result<Account> result = parse(W4::Json::decode(
        R"({"username": 100, "password": "secret", "domain": "pbx.talvo.com:5061",
            "proxy": "proxy.talvo.com", "protocol": "TLS", "unknown": "ignored",
            "sip": {"port": 5060, "range": 10}, "rtp": {"port": 20000},
            "rtcpXr": {"isEnabled": true, "interval": 5}})"));
    ASSERT_TRUE(result.status().isSuccess()) << result.status();
    const Account& options = result.get();
    EXPECT_EQ(options.m_username, "100");
    EXPECT_EQ(options.m_password, "secret");
    EXPECT_EQ(options.m_domain, "pbx.talvo.com:5061");
    EXPECT_EQ(options.m_proxy, "proxy.talvo.com");
    EXPECT_EQ(options.m_protocol, Protocol::TLS);
    ASSERT_TRUE(options.m_sipPortRange);
    EXPECT_EQ(options.m_sipPortRange->minPort(), 5060);
    EXPECT_EQ(options.m_sipPortRange->maxPort(), 5069);
    ASSERT_TRUE(options.m_rtpPortRange);
    EXPECT_EQ(options.m_rtpPortRange->minPort(), 20000);
    EXPECT_EQ(options.m_rtpPortRange->range(), 1);
    EXPECT_TRUE(options.m_rtcpXr.isEnabled);
    EXPECT_EQ(options.m_rtcpXr.interval, 5u);
}

TEST(AccountOptionsTest, DefaultsForOptionalKeys) {
    // A default-constructed Account has no protocol, no port ranges and RTCP XR switched off, with
    // a zero interval.
    const Account fresh;
    EXPECT_EQ(fresh.m_protocol, Protocol::Unknown);
    EXPECT_FALSE(fresh.m_sipPortRange);
    EXPECT_FALSE(fresh.m_rtpPortRange);
    EXPECT_FALSE(fresh.m_rtcpXr.isEnabled);
    EXPECT_EQ(fresh.m_rtcpXr.interval, 0u);

    // Optional keys of another kind count as absent.
    const W4::Result<Account> result =
        parse(validWith(R"({"proxy": {"a": "b"}, "sip": "5060", "rtp": true, "rtcpXr": "on"})"));
    ASSERT_TRUE(result.status().isSuccess()) << result.status();
    // A proxy given as a map is not turned into text; it is left empty, just as when it is absent.
    EXPECT_EQ(result.get().m_proxy, "");
    EXPECT_FALSE(result.get().m_sipPortRange);
    EXPECT_FALSE(result.get().m_rtpPortRange);
    EXPECT_FALSE(result.get().m_rtcpXr.isEnabled);
    EXPECT_EQ(result.get().m_rtcpXr.interval, 0u);
}

// The details list the missing names in one fixed order: username, password or digest, domain,
// protocol. Two names are joined with " and "; more names take commas with " and " before the
// last. For example, all four missing gives "username, password or digest, domain and protocol".
TEST(AccountOptionsTest, MissingMandatoryFieldsAreNamed) {
    struct Case {
        const char* json;
        const char* details;
    };
    const std::vector<Case> cases = {
        {R"({})", "username, password or digest, domain and protocol are not specified"},
        {R"({"username": "alice", "protocol": "udp"})", "password or digest and domain are not specified"},
        {R"({"username": "alice", "password": "p", "protocol": "udp"})", "domain is not specified"},
        {R"({"password": "p", "domain": "pbx.talvo.com"})", "username and protocol are not specified"},
        {R"({"username": "alice", "password": "p", "domain": "pbx.talvo.com"})", "protocol is not specified"},
        {R"({"username": "alice", "password": "p", "domain": "pbx.talvo.com", "protocol": null})",
         "protocol is not specified"},
        // Of another kind counts as missing.
        {R"({"username": true, "password": "p", "domain": "pbx.talvo.com", "protocol": "udp"})",
         "username is not specified"},
        {R"({"username": "alice", "password": {"a": "b"}, "domain": "pbx.talvo.com", "protocol": "udp"})",
         "password or digest is not specified"},
        {R"({"username": "alice", "password": "p", "domain": {"a": "b"}, "protocol": false})",
         "domain and protocol are not specified"},
        // Without a user name the digest is ignored.
        {R"({"digest": "00", "domain": "pbx.talvo.com", "protocol": "udp"})",
         "username and password or digest are not specified"},
        // Missing fields are reported before the domain is checked.
        {R"({"username": "alice", "password": "p", "domain": "evil.org"})", "protocol is not specified"},
    };
    for (const Case& c : cases) {
        const W4::Result<Account> result = parse(W4::Json::decode(c.json));
        // Every case shares the same code and the same what() text; only the details differ from
        // case to case.
        EXPECT_EQ(result.status().code(), Status::MandatoryParametersAbsent) << c.json;
        EXPECT_EQ(result.status().what(), "Some mandatory parameters are absent") << c.json;
        EXPECT_EQ(result.status().details(), c.details) << c.json;
        // A failed Result prints nothing but its status, because there is no element to show.
        EXPECT_EQ(printed(result), "status=" + printed(result.status())) << c.json;
    }
}

TEST(AccountOptionsTest, ProtocolIsReadInAnyLetterCase) {
    struct Case {
        const char* text;
        Protocol protocol;
    };
    const std::vector<Case> cases = {
        {"udp", Protocol::UDP}, {"UDP", Protocol::UDP}, {"Tcp", Protocol::TCP}, {"tLS", Protocol::TLS},
    };
    for (const Case& c : cases) {
        VariantMap map = W4::Json::decode(validJson);
        // The value is stored as a std::string, so the map holds text just as the JSON decoder
        // would produce for a quoted value.
        map["protocol"] = std::string(c.text);
        const W4::Result<Account> result = parse(map);
        ASSERT_TRUE(result.status().isSuccess()) << c.text << ": " << result.status();
        EXPECT_EQ(result.get().m_protocol, c.protocol) << c.text;
    }
}

// Nothing but udp, tcp and tls: a mistyped protocol must not become another
// transport, least of all one in the clear.
TEST(AccountOptionsTest, AnyOtherProtocolIsRefusedByName) {
    // The rejected value is quoted exactly as given, including spaces, CR and LF, so a stray space
    // or line break shows in the message. The 17-character value is left out of the message
    // altogether.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tsl", "protocol \"tsl\" is not udp, tcp or tls"},
        {"tls ", "protocol \"tls \" is not udp, tcp or tls"},
        {" udp", "protocol \" udp\" is not udp, tcp or tls"},
        {"ssl", "protocol \"ssl\" is not udp, tcp or tls"},
        {"sctp", "protocol \"sctp\" is not udp, tcp or tls"},
        {"ws", "protocol \"ws\" is not udp, tcp or tls"},
        {"wss", "protocol \"wss\" is not udp, tcp or tls"},
        {"1", "protocol \"1\" is not udp, tcp or tls"},
        {"", "protocol \"\" is not udp, tcp or tls"},
        {"udp\r\n", "protocol \"udp\r\n\" is not udp, tcp or tls"},
        {std::string(17, 'u'), "protocol is not udp, tcp or tls"},
    };
    for (const auto& c : cases) {
        VariantMap map = W4::Json::decode(validJson);
        map["protocol"] = c.first;
        const W4::Result<Account> result = parse(map);
        // Any rejected protocol gives TransportNotCreated, not MandatoryParametersAbsent. This
        // holds even for "", which therefore counts as given, whereas null counts as missing.
        EXPECT_EQ(result.status().code(), Status::TransportNotCreated) << c.first;
        EXPECT_EQ(result.status().details(), c.second) << c.first;
    }
}

// A port range needs a port from 0 to 65535, given as a number or as a string of digits; otherwise
// there is no range at all, and the account still parses. The range is cut so that the last port
// is at most 65535: for example, 65530 with 10 gives 6 ports. A range of 0 runs to 65535 (5060
// gives 60476 ports). A range of 70000 or -1 falls back to 1.
TEST(AccountOptionsTest, PortRangesAreParsedAndCut) {
    struct Case {
        const char* json; // the nested map
        bool present;
        uint16_t minPort;
        uint16_t range;
        uint16_t maxPort;
    };
    const std::vector<Case> cases = {
        {R"({"port": 5060})", true, 5060, 1, 5060},
        {R"({"port": 5060, "range": 10})", true, 5060, 10, 5069},
        {R"({"port": "5060", "range": "10"})", true, 5060, 10, 5069},
        {R"({"port": 65530, "range": 10})", true, 65530, 6, 65535},
        {R"({"port": 5060, "range": 0})", true, 5060, 65536 - 5060, 65535},
        {R"({"port": 0, "range": 0})", true, 0, 0, 65535},
        {R"({"port": 65535, "range": 65535})", true, 65535, 1, 65535},
        {R"({"port": 5060, "range": 70000})", true, 5060, 1, 5060},
        {R"({"port": 5060, "range": -1})", true, 5060, 1, 5060},
        {R"({"range": 10})", false, 0, 0, 0},
        {R"({"port": 70000, "range": 10})", false, 0, 0, 0},
        {R"({"port": 65536})", false, 0, 0, 0},
        {R"({"port": -1})", false, 0, 0, 0},
        {R"({"port": "x5060"})", false, 0, 0, 0},
        {R"({"port": true})", false, 0, 0, 0},
    };
    // Both keys follow the same rules. Each run sets only one of them, so the other range must
    // stay absent.
    for (const char* key : {"sip", "rtp"}) {
        for (const Case& c : cases) {
            VariantMap map = W4::Json::decode(validJson);
            map[key] = W4::Json::decode(c.json);
            const W4::Result<Account> result = parse(map);
            ASSERT_TRUE(result.status().isSuccess()) << key << c.json << ": " << result.status();
            const Account& options = result.get();
            // A reference to a member of the Account held by result, valid as long as result is.
            const auto& range = std::string(key) == "sip" ? options.m_sipPortRange : options.m_rtpPortRange;
            const auto& other = std::string(key) == "sip" ? options.m_rtpPortRange : options.m_sipPortRange;
            EXPECT_FALSE(other) << key << c.json;
            ASSERT_EQ(!!range, c.present) << key << c.json;
            if (!range)
                continue;
            EXPECT_EQ(range->minPort(), c.minPort) << key << c.json;
            EXPECT_EQ(range->range(), c.range) << key << c.json;
            EXPECT_EQ(range->maxPort(), c.maxPort) << key << c.json;
        }
    }
}

// The constructor is called directly here, without the parser. Example: 2 with 65535 is cut to
// 65534 ports, ending at 65535. A minimum of 0 with 65535 ports ends at 65534, since no cut is
// needed. A range of 0 stores 0 and ends at 65535.
TEST(AccountOptionsTest, PortRangeIsCutAtTheLastPort) {
    struct Case {
        uint16_t minPort;
        uint16_t range;
        uint16_t storedRange;
        uint16_t maxPort;
    };
    const std::vector<Case> cases = {
        {100, 1, 1, 100},          {65535, 1, 1, 65535},     {65535, 2, 1, 65535},
        {1, 65535, 65535, 65535},  {2, 65535, 65534, 65535}, {0, 65535, 65535, 65534},
        {0, 0, 0, 65535},          {40000, 0, 25536, 65535},
    };
    for (const Case& c : cases) {
        const PortRange range(c.minPort, c.range);
        EXPECT_EQ(range.minPort(), c.minPort) << c.minPort << "+" << c.range;
        EXPECT_EQ(range.range(), c.storedRange) << c.minPort << "+" << c.range;
        EXPECT_EQ(range.maxPort(), c.maxPort) << c.minPort << "+" << c.range;
    }
    // With no value given, parsePortRange yields no range.
    EXPECT_FALSE(W4::Options::Transport::parsePortRange(boost::none));
}

// isEnabled is true only for true, 1 and "1"; 2 and "yes" leave it false. The interval may be a
// number or a string of digits up to 4294967295, the largest uint32_t. Both 4294967296 and -5
// leave it at 0.
TEST(AccountOptionsTest, RtcpXrSetting) {
    struct Case {
        const char* json;
        bool isEnabled;
        uint32_t interval;
    };
    const std::vector<Case> cases = {
        {R"({})", false, 0},
        {R"({"rtcpXr": {}})", false, 0},
        {R"({"rtcpXr": {"isEnabled": true, "interval": "30"}})", true, 30},
        {R"({"rtcpXr": {"isEnabled": "1"}})", true, 0},
        {R"({"rtcpXr": {"isEnabled": 1, "interval": 4294967295}})", true, 4294967295u},
        {R"({"rtcpXr": {"isEnabled": 2, "interval": 4294967296}})", false, 0},
        {R"({"rtcpXr": {"isEnabled": "yes", "interval": -5}})", false, 0},
    };
    for (const Case& c : cases) {
        const W4::Result<Account> result = parse(validWith(c.json));
        ASSERT_TRUE(result.status().isSuccess()) << c.json << ": " << result.status();
        EXPECT_EQ(result.get().m_rtcpXr.isEnabled, c.isEnabled) << c.json;
        EXPECT_EQ(result.get().m_rtcpXr.interval, c.interval) << c.json;
    }
}

// A domain of a wrong form is refused with what is wrong with it; one of the
// right form that is not allowed, with a bare "Failure" (the log says how to
// allow it).
TEST(AccountOptionsTest, OnlyAllowedDomainsPass) {
    struct Case {
        std::string domain;
        bool allowed;
        std::string details;
    };
    // The two halves of the bad-port message. The port text that was given goes between them,
    // except that the 40-digit port is left unquoted.
    const std::string badPort = "domain's port \"";
    const std::string notANumber = "\" is not a number from 1 to 65535";
    const std::string ipv6 = "domain is an IPv6 address: IPv6 registrars are not supported";
    // An allowed domain ends in ".talvo.com", matched with letter case, optionally followed by a
    // port from 1 to 65535. The bare "talvo.com", IP addresses and localhost are of the right form
    // but not allowed. A port with leading zeros, such as "005060", is refused.
    const std::vector<Case> cases = {
        {"pbx.talvo.com", true, ""},
        {"a.b.talvo.com:5060", true, ""},
        {".talvo.com", true, ""},
        {"pbx.talvo.com:1", true, ""},
        {"pbx.talvo.com:65535", true, ""},
        {"talvo.com", false, ""},
        {"talvo.com:5060", false, ""},
        {"pbx.Talvo.com", false, ""},
        {"pbx.talvo.com.evil.org", false, ""},
        {"pbxtalvo.com", false, ""},
        {"pbx.talvoxcom", false, ""},
        {"127.0.0.1:5070", false, ""},
        {"localhost", false, ""},
        {"[::1]:5060", false, ipv6},
        {"[::1]", false, ipv6},
        {"::1", false, ipv6},
        {"[fe80::1%25eth0]:5060", false, ipv6},
        {"[::ffff:127.0.0.1]:5060", false, ipv6},
        {"2001:db8::1", false, ipv6},
        {"::ffff:127.0.0.1", false, ipv6},
        {"127.0.0.1:5060:1", false, "domain holds more than one \":\" and is not an IPv6 address"},
        {"pbx.talvo.com:5060:5061", false, "domain holds more than one \":\" and is not an IPv6 address"},
        {"pbx.talvo.com:", false, badPort + notANumber},
        {"pbx.talvo.com:50a", false, badPort + "50a" + notANumber},
        {"pbx.talvo.com:abc", false, badPort + "abc" + notANumber},
        {"pbx.talvo.com:0", false, badPort + "0" + notANumber},
        {"pbx.talvo.com:65536", false, badPort + "65536" + notANumber},
        {"pbx.talvo.com:005060", false, badPort + "005060" + notANumber},
        {"pbx.talvo.com:-1", false, badPort + "-1" + notANumber},
        {"pbx.talvo.com:" + std::string(40, '9'), false, "domain's port is not a number from 1 to 65535"},
        {":5060", false, "domain has no host before its port"},
        {"[]:5060", false, "domain has no host before its port"},
        {"[::1", false, "domain has no \"]\" after its \"[\""},
        {"[::1]5060", false, "domain has text after its \"]\" that is not a port"},
        {"[::1]:x", false, badPort + "x" + notANumber},
        {"", false, "domain is empty"},
        // The form is checked before the pattern: a URI parameter, headers
        // or a user part cannot make a domain end in an allowed one.
        {"127.0.0.1;x=.talvo.com", false, "domain holds \";\", which starts a URI parameter: give the host and port alone"},
        {"127.0.0.1;transport=tcp;x=.talvo.com", false,
         "domain holds \";\", which starts a URI parameter: give the host and port alone"},
        {"127.0.0.1;maddr=10.0.0.1;x=.talvo.com", false,
         "domain holds \";\", which starts a URI parameter: give the host and port alone"},
        {"127.0.0.1?x=.talvo.com", false, "domain holds \"?\", which starts URI headers: give the host and port alone"},
        {"evil.org@pbx.talvo.com", false, "domain has a user part (\"evil.org@\"): give the host and port alone"},
        {"127.0.0.1 .talvo.com", false, "domain holds a space"},
        {"127.0.0.1\n.talvo.com", false, "domain holds a control character (0x0A)"},
        {std::string("127.0.0.1\0.talvo.com", 20), false, "domain holds a control character (0x00)"},
        // A registrar typed as a URI: the scheme is named.
        {"sip:pbx.talvo.com:5060", false, "domain starts with the scheme \"sip:\": give the host and port alone"},
        {"sips:127.0.0.1:5061", false, "domain starts with the scheme \"sips:\": give the host and port alone"},
        {"sip:pbx.talvo.com", false, "domain starts with the scheme \"sip:\": give the host and port alone"},
        {"alice@pbx.example.net", false, "domain has a user part (\"alice@\"): give the host and port alone"},
    };
    for (const Case& c : cases) {
        VariantMap map = W4::Json::decode(validJson);
        map["domain"] = c.domain;
        const W4::Result<Account> result = parse(map);
        // An allowed domain is kept exactly as given, including its port.
        if (c.allowed) {
            ASSERT_TRUE(result.status().isSuccess()) << c.domain << ": " << result.status();
            EXPECT_EQ(result.get().m_domain, c.domain);
        } else {
            // Both kinds of refusal carry the code Failure. Only the form errors fill in the
            // details.
            EXPECT_EQ(result.status().code(), Status::Failure) << c.domain;
            EXPECT_EQ(result.status().details(), c.details) << c.domain;
        }
    }
    // A proxy, when given, is checked the same way.
    const std::vector<std::pair<std::string, std::string>> proxies = {
        {"proxy.example.org", ""},
        {"127.0.0.1:5070", ""},
        {"[::1]:5070", "proxy is an IPv6 address: IPv6 registrars and proxies are not supported"},
        {"::1", "proxy is an IPv6 address: IPv6 registrars and proxies are not supported"},
        {"127.0.0.1:abc", "proxy's port \"abc\" is not a number from 1 to 65535"},
        {"127.0.0.1:70000", "proxy's port \"70000\" is not a number from 1 to 65535"},
        {":5070", "proxy has no host before its port"},
        {"sip:127.0.0.1:5060;lr", "proxy starts with the scheme \"sip:\": give the host and port alone"},
        {"127.0.0.1:5060;lr", "proxy holds \";\", which starts a URI parameter: give the host and port alone"},
        {"proxy.example.org\r\nX: y", "proxy holds a control character (0x0D)"},
        {"bob@proxy.example.org", "proxy has a user part (\"bob@\"): give the host and port alone"},
    };
    // A proxy is checked for form only: "proxy.example.org" and a loopback address pass even
    // though neither ends in ".talvo.com". Its IPv6 message names proxies as well.
    for (const auto& proxy : proxies) {
        VariantMap map = W4::Json::decode(validJson);
        map["proxy"] = proxy.first;
        const W4::Result<Account> result = parse(map);
        // An empty expected text means the proxy must parse; any other text means it must fail
        // with exactly that text.
        EXPECT_EQ(result.status().details(), proxy.second) << proxy.first;
        EXPECT_EQ(result.status().isSuccess(), proxy.second.empty()) << proxy.first;
    }
}

// The user name goes into From, To, Contact and the digest's Authorization:
// refused, naming it, when its SIP form does not allow it (W4SipFormTest
// holds the whole table).
TEST(AccountOptionsTest, UserNameOfAWrongFormIsRefusedByName) {
    // Control characters are named by their hex code. A percent escape that decodes to one is
    // refused too, and its code is shown in upper case (%0D) even when it was given in lower case.
    const std::vector<Case> cases = {
        {"alice\n", "username holds a control character (0x0A)"},
        {"bob\r\nX-Injected: yes", "username holds a control character (0x0D)"},
        {std::string("dave\0eve", 8), "username holds a control character (0x00)"},
        {"alice ", "username holds a space"},
        {"", "username is empty"},
        {"alice@pbx.talvo.com", "username holds \"@\": give the user name alone, without a domain"},
        {"sip:alice", "username starts with the scheme \"sip:\": give the user name alone"},
        {"a%0d%0aX:y", "username holds an escaped control character (%0D)"},
    };
    for (const Case& c : cases) {
        VariantMap map = W4::Json::decode(validJson);
        map["username"] = c.username;
        const W4::Result<Account> result = parse(map);
        EXPECT_EQ(result.status().code(), Status::Failure) << c.username;
        EXPECT_EQ(result.status().details(), c.details) << c.username;
    }
    VariantMap map = W4::Json::decode(validJson);
    // The escape %20 decodes to a space rather than a control character, and + - * # are allowed,
    // so this telephone-style user name parses.
    map["username"] = std::string("+49%2030-1*2#");
    EXPECT_TRUE(parse(map).status().isSuccess()) << parse(map).status();
}

// The password deciphered from the digest wins over the clear "secret". It is also enough on its
// own once the password key is removed.
TEST(AccountOptionsTest, DigestThatDecryptsReplacesThePassword) {
    VariantMap map = W4::Json::decode(validJson);
    map["digest"] = W4Test::makeDigest("alice", "from digest");
    const W4::Result<Account> result = parse(map);
    ASSERT_TRUE(result.status().isSuccess()) << result.status();
    EXPECT_EQ(result.get().m_password, "from digest");

    map.erase("password");
    const W4::Result<Account> withoutPassword = parse(map);
    ASSERT_TRUE(withoutPassword.status().isSuccess()) << withoutPassword.status();
    EXPECT_EQ(withoutPassword.get().m_password, "from digest");
}

// Flipping the first character between '0' and '1' damages an otherwise valid digest for alice.
TEST(AccountOptionsTest, DigestThatFailsLeavesNoPassword) {
    std::string damaged = W4Test::makeDigest("alice", "secret");
    damaged[0] = damaged[0] == '0' ? '1' : '0';
    const std::vector<std::string> digests = {
        W4Test::makeDigest("bob", "secret"), // another user's key
        damaged,
        W4Test::makeDigest("alice", ""),     // no ciphertext
        "",                                  // malformed hex texts
        std::string(55, 'a'),
        std::string(57, 'a'),
        "zz" + std::string(56, 'a'),
    };
    // Each map still holds the clear password. The failure shows that a digest which cannot be
    // deciphered is not quietly replaced by that password.
    for (const std::string& digest : digests) {
        VariantMap map = W4::Json::decode(validJson); // its clear password is dropped
        map["digest"] = digest;
        // The Result needs a starting value because it is assigned inside ASSERT_NO_THROW; a
        // malformed digest must give a status, not an exception.
        W4::Result<Account> result(Status(Status::Success));
        ASSERT_NO_THROW(result = parse(map)) << digest;
        EXPECT_EQ(result.status().code(), Status::MandatoryParametersAbsent) << digest;
        EXPECT_EQ(result.status().details(), "the digest could not be deciphered") << digest;

        // When fields are also missing, the digest failure is appended after the missing-field
        // list with ", and ".
        map.erase("domain");
        EXPECT_EQ(parse(map).status().details(), "domain is not specified, and the digest could not be deciphered")
            << digest;
    }
}

// The ordering compares the user name, then the domain, then the password, then the proxy, taking
// each field only when the earlier ones are equal. Strings compare by unsigned bytes, so "B" sorts
// before "a", and 0xC3 sorts after 'a'.
TEST(AccountOptionsTest, OrderUsesUserDomainPasswordAndProxyOnly) {
    auto make = [](const char* username, const char* domain, const char* password, const char* proxy) {
        Account options;
        options.m_username = username;
        options.m_domain = domain;
        options.m_password = password;
        options.m_proxy = proxy;
        return options;
    };
    struct Case {
        Account less;
        Account greater;
    };
    const std::vector<Case> ordered = {
        {make("alice", "z.talvo.com", "z", "z"), make("bob", "a.talvo.com", "a", "a")},
        {make("alice", "a.talvo.com", "z", "z"), make("alice", "b.talvo.com", "a", "a")},
        {make("alice", "a.talvo.com", "p1", "z"), make("alice", "a.talvo.com", "p2", "a")},
        {make("alice", "a.talvo.com", "p", ""), make("alice", "a.talvo.com", "p", "proxy")},
        {make("ab", "", "", ""), make("abc", "", "", "")},
        {make("B", "", "", ""), make("a", "", "", "")},
        {make("a", "", "", ""), make("\xC3\xA9", "", "", "")}, // bytes compare unsigned
    };
    for (const Case& c : ordered) {
        EXPECT_TRUE(c.less < c.greater) << c.less << " / " << c.greater;
        EXPECT_FALSE(c.greater < c.less) << c.less << " / " << c.greater;
    }

    // The accounts below differ from base only outside the four compared fields, so none of them
    // is less than base and base is less than none of them: they are equivalent in a set or map.
    const Account base = make("alice", "pbx.talvo.com", "secret", "proxy");
    std::vector<Account> sameKey(4, base);
    sameKey[0].m_protocol = Protocol::TLS;
    sameKey[1].m_rtpPortRange = PortRange(20000, 100);
    sameKey[2].m_sipPortRange = PortRange(5060, 1);
    sameKey[3].m_rtcpXr.isEnabled = true;
    sameKey[3].m_rtcpXr.interval = 30;
    for (const Account& other : sameKey) {
        EXPECT_FALSE(base < other);
        EXPECT_FALSE(other < base);
    }
}

// The printer shows user@domain, then ":proxy" when a proxy is set, then ", password exists" when
// a password is set, and never the password itself.
TEST(AccountOptionsTest, PrinterNeverShowsThePassword) {
    Account options;
    options.m_username = "alice";
    options.m_domain = "pbx.talvo.com";
    EXPECT_EQ(printed(options), "alice@pbx.talvo.com");
    options.m_proxy = "proxy.talvo.com";
    EXPECT_EQ(printed(options), "alice@pbx.talvo.com:proxy.talvo.com");
    options.m_password = "secret";
    EXPECT_EQ(printed(options), "alice@pbx.talvo.com:proxy.talvo.com, password exists");

    VariantMap map = W4::Json::decode(validJson);
    map["digest"] = W4Test::makeDigest("alice", "hidden");
    const std::string line = printed(parse(map));
    // A successful Result prints its status, with code 0 and empty details, and then the element.
    // The password deciphered from the digest is only reported as existing.
    EXPECT_EQ(line, R"(status=code=0, details="", element=alice@pbx.talvo.com, password exists)");
}

} // namespace
