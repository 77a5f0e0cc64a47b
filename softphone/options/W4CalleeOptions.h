#pragma once

#include <ostream>
#include <string>

#include "W4Result.h"
#include "W4Variant.h"

namespace W4 {
namespace Options {

// The target of an outgoing call, parsed from the map of an account's "dial".
class Callee {
public:
    // Fails with UsernameNotSpecified when "username" is missing or not a
    // text, and with Failure naming the field when the user name or a
    // domain is not of the form its place in a SIP URI allows (W4SipForm.h).
    // A missing or empty "domain" leaves the domain empty.
    static Result<Callee> instance(const VariantMap& map);

    std::string m_username;
    std::string m_domain; // empty: the account's own domain
};

// Writes user@domain.
std::ostream& operator<<(std::ostream& stream, const Callee& callee);

} // namespace Options
} // namespace W4
