#pragma once

#include <string>

namespace W4 {

// Masks, in a log line, the secrets that logged SIP messages and media
// traces carry; the rest of the text stays as it was.
//
// - The key material of an SDES crypto attribute: everything after "inline:"
//   up to the next "|", ";", quote or blank (lifetime and MKI stay).
// - The value of a digest "response" parameter (Authorization,
//   Proxy-Authorization), quoted or not, with blanks or a folded line around
//   its "=".
// - The key of pjmedia's SRTP trace ("TX: <suite> key=<key>", "RX: ...").
//
// Names are matched ignoring case. A masked value reads Masked, whatever its
// length.
class LogMask {
public:
    static const char* const Masked;

    // Masks text in place; true when anything was masked.
    static bool apply(std::string& text);
    static std::string masked(std::string text);

    LogMask() = delete;
};

} // namespace W4
