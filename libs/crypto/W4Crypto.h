#pragma once

#include <string>

#include <boost/optional.hpp>

namespace W4 {
namespace Crypto {

// Deciphers an account password given as hex text: ciphertext, then the
// 16-byte GCM tag (32 digits), then the 12-byte IV (24 digits). The AES-256
// key is the SHA-256 digest of keyStr (the account's user name). No value
// when the text holds no ciphertext or does not authenticate under that key.
// Throws std::out_of_range for a text shorter than 56 digits, and the hex
// decoder's errors for a non-hex digit or an odd-length part.
boost::optional<std::string> decrypt(const std::string& keyStr, const std::string& hexStr);

} // namespace Crypto
} // namespace W4
