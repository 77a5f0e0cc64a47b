#pragma once

#include <string>

namespace W4 {
namespace Options {
namespace SipForm {

// The checks of the client's texts that go into SIP messages, each against
// the form its place in a message allows. Each answers what is wrong,
// starting with the field's name as the client gave it ("username",
// "domain", "proxy"), or the empty text when the text is of a good form.
// The texts never quote a control character or a long part of the input.

// A user name as the user part of a SIP URI: not empty; letters, digits,
// the marks - _ . ! ~ * ' ( ), the user part's own & = + $ , ; ? /, "#"
// (which pjsip's parser takes in dial strings), and %-escapes of two hex
// digits that are not of a control character. Refused: control characters,
// spaces, bytes that are not ASCII, "@", ":", a scheme and any other
// character that the user part takes only %-escaped.
std::string userError(const std::string& field, const std::string& user);

// A server's address: "host" or "host:port", the host a name of letters,
// digits, "-", "." and "_" (as pjsip's parser takes it), an IPv4 address, or
// an IPv6 address in brackets or unbracketed with more than one colon; the
// port 1 to 65535. Refused before its parts are looked at: control
// characters, spaces, bytes that are not ASCII, a scheme ("sip:", "sips:"),
// a user part ("alice@"), a URI parameter (";") and URI headers ("?").
std::string addressError(const std::string& field, const std::string& address);

// Whether an address of a good form has an IPv6 address as its host.
bool isIPv6Address(const std::string& address);

// What refuses an address of a good form because its host is an IPv6
// address, or nothing: the transports of both engines are IPv4 only, so
// neither can reach an IPv6 server or callee. servers names what cannot be
// reached ("registrars", "registrars and proxies", "hosts"): "domain is an
// IPv6 address: IPv6 registrars are not supported".
std::string addressFamilyError(const std::string& field, const std::string& address, const std::string& servers);

} // namespace SipForm
} // namespace Options
} // namespace W4
