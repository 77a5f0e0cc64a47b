/*
 * Checks the client's user names and server addresses against the forms their places in a SIP URI
 * allow, and answers an error text that starts with the field's name, or the empty text. Each
 * check goes from the broadest refusals down: first bytes that no field takes, then a scheme, then
 * the parts a URI adds around a host, and last the host's and port's own characters. addressError
 * accepts a well-formed IPv6 host; addressFamilyError, run after it, is what refuses one.
 */
#include "W4SipForm.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace W4 {
namespace Options {
namespace SipForm {
namespace {

// Parts of the input are quoted in the texts only up to this length: the
// input may be as long as a frame.
constexpr size_t QuotedLength = 32;

// Bytes 0x00 to 0x1F and DEL. It is used both on raw bytes and on the byte that a %-escape stands
// for.
bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

bool isAlphanumeric(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The value of one hex digit of either case, or -1. Callers test the result with < 0 to refuse a
// %-escape.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string hexByte(unsigned char c) {
    char text[3];
    // Two upper-case hex digits and the terminator fill the buffer exactly for any byte, so 0x0A
    // gives "0A".
    std::snprintf(text, sizeof text, "%02X", c);
    return text;
}

// What a byte that no SIP field takes as it is amounts to, or nothing for
// any other byte.
std::string unsafeByte(unsigned char c) {
    if (isControl(c))
        return "a control character (0x" + hexByte(c) + ")";
    if (c == ' ')
        return "a space";
    if (c >= 0x80)
        return "a byte that is not ASCII (0x" + hexByte(c) + ")";
    return std::string();
}

// The first unsafe byte of the text, as the field's error, or nothing.
std::string unsafeBytesError(const std::string& field, const std::string& text) {
    for (const char c : text) {
        const std::string unsafe = unsafeByte(static_cast<unsigned char>(c));
        if (!unsafe.empty())
            return field + " holds " + unsafe;
    }
    return std::string();
}

// The scheme the text starts with ("sip:", "sips:", or any "name://"), as
// given, or nothing.
std::string schemeOf(const std::string& text) {
    // Only the first five bytes are lowered, which is enough for "sips:". A shorter text simply
    // fails the comparisons below.
    std::string lower = text.substr(0, 5);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (lower.compare(0, 4, "sip:") == 0)
        return text.substr(0, 4);
    if (lower.compare(0, 5, "sips:") == 0)
        return text.substr(0, 5);
    const size_t slashes = text.find("://");
    if (slashes != std::string::npos && slashes > 0 && slashes <= QuotedLength &&
        std::all_of(text.begin(), text.begin() + static_cast<long>(slashes),
                    [](unsigned char c) { return isAlphanumeric(c) || c == '+' || c == '-' || c == '.'; }))
        return text.substr(0, slashes + 3);
    return std::string();
}

bool isUserCharacter(unsigned char c) {
    static const std::string others = "-_.!~*'()&=+$,;?/#";
    return isAlphanumeric(c) || others.find(static_cast<char>(c)) != std::string::npos;
}

bool isHostCharacter(unsigned char c) {
    return isAlphanumeric(c) || c == '-' || c == '.' || c == '_';
}

bool isIPv6Character(unsigned char c) {
    return hexValue(c) >= 0 || c == ':' || c == '.';
}

// What is wrong with the characters of the host of "host" or "host:port".
std::string hostCharactersError(const std::string& field, const std::string& host) {
    // A bracketed host arrives here only from addressError, which has already found its "]".
    // Stripping the first and last bytes therefore leaves exactly what lies between the brackets.
    if (host.front() == '[') {
        // The zone of a link-local address ("%25eth0") is taken too.
        for (const char c : host.substr(1, host.size() - 2)) {
            if (!isIPv6Character(static_cast<unsigned char>(c)) && !isAlphanumeric(static_cast<unsigned char>(c)) &&
                c != '%')
                return field + " holds \"" + std::string(1, c) + "\" in its brackets, which an IPv6 address cannot hold";
        }
        return std::string();
    }
    // With two or more colons, addressError took the whole text as the host, so it passes only as
    // an unbracketed IPv6 address.
    if (std::count(host.begin(), host.end(), ':') > 1) {
        if (isIPv6Address(host))
            return std::string();
        return field + " holds more than one \":\" and is not an IPv6 address";
    }
    for (const char c : host) {
        if (!isHostCharacter(static_cast<unsigned char>(c)))
            return field + " holds \"" + std::string(1, c) + "\", which a host name cannot hold";
    }
    return std::string();
}

} // namespace

std::string userError(const std::string& field, const std::string& user) {
    if (user.empty())
        return field + " is empty";
    // Unsafe bytes are reported before anything else, so the later messages, which quote single
    // characters, never quote a control byte.
    std::string error = unsafeBytesError(field, user);
    if (!error.empty())
        return error;
    const std::string scheme = schemeOf(user);
    if (!scheme.empty())
        return field + " starts with the scheme \"" + scheme + "\": give the user name alone";
    for (size_t i = 0; i < user.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(user[i]);
        if (c == '%') {
            // The test i + 2 < size needs both digits to be present: for "a%4" at i = 1 it gives 3
            // < 3, which is false, so high is -1 and the escape is refused.
            const int high = i + 2 < user.size() ? hexValue(static_cast<unsigned char>(user[i + 1])) : -1;
            const int low = i + 2 < user.size() ? hexValue(static_cast<unsigned char>(user[i + 2])) : -1;
            if (high < 0 || low < 0)
                return field + " holds a \"%\" that is not followed by two hex digits";
            // "%0A" decodes to 10, a control character, and is refused; "%41" decodes to 'A', and
            // the loop then skips its two digits.
            const unsigned char escaped = static_cast<unsigned char>(high * 16 + low);
            if (isControl(escaped))
                return field + " holds an escaped control character (%" + hexByte(escaped) + ")";
            i += 2;
            continue;
        }
        if (c == '@')
            return field + " holds \"@\": give the user name alone, without a domain";
        // Any other ASCII character outside the set, such as ":" or a quote, is refused together
        // with the escape that would stand for it.
        if (!isUserCharacter(c))
            return field + " holds \"" + std::string(1, static_cast<char>(c)) +
                   "\", which a SIP user name takes only %-escaped (%" + hexByte(c) + ")";
    }
    return std::string();
}

std::string addressError(const std::string& field, const std::string& address) {
    if (address.empty())
        return field + " is empty";
    std::string error = unsafeBytesError(field, address);
    if (!error.empty())
        return error;
    const std::string scheme = schemeOf(address);
    if (!scheme.empty())
        return field + " starts with the scheme \"" + scheme + "\": give the host and port alone";
    const size_t at = address.find('@');
    if (at != std::string::npos) {
        const std::string user = at + 1 <= QuotedLength ? " (\"" + address.substr(0, at + 1) + "\")" : std::string();
        return field + " has a user part" + user + ": give the host and port alone";
    }
    if (address.find(';') != std::string::npos)
        return field + " holds \";\", which starts a URI parameter: give the host and port alone";
    if (address.find('?') != std::string::npos)
        return field + " holds \"?\", which starts URI headers: give the host and port alone";

    std::string host = address;
    std::string port;
    bool hasPort = false;
    // A leading "[" marks a bracketed host: its colons belong to the address, and only a ":" right
    // after "]" starts a port.
    if (address[0] == '[') {
        const size_t close = address.find(']');
        if (close == std::string::npos)
            return field + " has no \"]\" after its \"[\"";
        host = address.substr(0, close + 1);
        if (close + 1 < address.size()) {
            if (address[close + 1] != ':')
                return field + " has text after its \"]\" that is not a port";
            hasPort = true;
            port = address.substr(close + 2);
        }
    } else {
        const size_t colon = address.find(':');
        if (colon != std::string::npos && address.find(':', colon + 1) == std::string::npos) {
            hasPort = true;
            host = address.substr(0, colon);
            port = address.substr(colon + 1);
        }
    }
    if (host.empty() || host == "[]")
        return field + " has no host before its port";
    error = hostCharactersError(field, host);
    if (!error.empty())
        return error;
    if (!hasPort)
        return std::string();
    // Allowing at most five digits and nothing else keeps stoul from overflowing and from taking
    // signs or spaces. "0" and "70000" still fail the range test below.
    const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (digits && std::stoul(port) >= 1 && std::stoul(port) <= 65535)
        return std::string();
    // Named when short.
    if (port.size() <= 16)
        return field + "'s port \"" + port + "\" is not a number from 1 to 65535";
    return field + "'s port is not a number from 1 to 65535";
}

namespace {

// Whether the text is an IPv6 address, with or without the zone of a
// link-local one ("fe80::1%eth0", "fe80::1%25eth0").
bool parsesAsIPv6(const std::string& text) {
    in6_addr parsed;
    // inet_pton takes no zone, so everything from "%" on is cut before parsing: "fe80::1%eth0" is
    // parsed as "fe80::1".
    return ::inet_pton(AF_INET6, text.substr(0, text.find('%')).c_str(), &parsed) == 1;
}

} // namespace

std::string addressFamilyError(const std::string& field, const std::string& address, const std::string& servers) {
    if (!isIPv6Address(address))
        return std::string();
    // Brackets hold only an IPv6 address: "[127.0.0.1]" and "[pbx.talvo.com]"
    // are no form of an IPv4 address or a name.
    if (address[0] == '[' && !parsesAsIPv6(address.substr(1, address.find(']') - 1)))
        return field + " has brackets, which only an IPv6 address takes, around a host that is none";
    return field + " is an IPv6 address: IPv6 " + servers + " are not supported";
}

bool isIPv6Address(const std::string& address) {
    if (address.empty())
        return false;
    if (address[0] == '[')
        return true;
    // Unbracketed, with no port: "2001:db8::1", "::ffff:127.0.0.1",
    // "fe80::1%eth0"; a host with two ports ("127.0.0.1:5060:1") is none.
    if (std::count(address.begin(), address.end(), ':') < 2)
        return false;
    return parsesAsIPv6(address);
}

} // namespace SipForm
} // namespace Options
} // namespace W4
