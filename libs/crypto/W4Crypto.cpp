/*
 * Decrypts hex text sealed with AES-256-GCM, using OpenSSL's EVP interface and a key taken as the
 * SHA-256 of a passphrase string. The hex text holds the ciphertext, then a 16-byte tag (32
 * digits), then a 12-byte IV (24 digits), and each part is unhexed separately. Scope guards wipe
 * the derived key and the plaintext buffer on every return, and unique_ptr deleters free the
 * OpenSSL contexts.
 */
#include "W4Crypto.h"

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/hex.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "W4Log.h"

using W4Sha256 = std::array<unsigned char, 32>;
using W4Data = std::vector<unsigned char>;

namespace {

const size_t kTagDigits = 32;
const size_t kIvDigits = 24;
const size_t kTrailerDigits = kTagDigits + kIvDigits;

// Wipes secret bytes when it goes out of scope.
template <typename Bytes>
class Wiper {
public:
    // Keeps a reference, not a copy, so the bytes must outlive the guard; each guard is declared
    // after what it wipes, so it is destroyed first.
    explicit Wiper(Bytes& bytes) : m_bytes(bytes) {}
    ~Wiper() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }
    Wiper(const Wiper&) = delete;
    Wiper& operator=(const Wiper&) = delete;

private:
    Bytes& m_bytes;
};

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct DigestContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

// The string is taken by value so that this copy of the secret can be cleansed before returning;
// each OpenSSL step runs only when the one before it returned 1.
W4Sha256 sha256(std::string str)
{
    W4_TRACE_STATIC("str.length() = " << str.length());
    W4Sha256 digest{};
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
    int result = ctx ? EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) : 0;
    W4_LOG_DEBUG("SHA256_Init = " << result);
    result = result == 1 ? EVP_DigestUpdate(ctx.get(), str.data(), str.size()) : 0;
    W4_LOG_DEBUG("SHA256_Update = " << result);
    unsigned int length = 0;
    result = result == 1 ? EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) : 0;
    W4_LOG_DEBUG("SHA256_Final = " << result);
    OPENSSL_cleanse(&str[0], str.size());
    return digest;
}

W4Data fromHexString(const std::string& str)
{
    W4_TRACE_STATIC("str.length() = " << str.length());
    // Gives half as many bytes as digits, so "0aff" becomes {0x0a, 0xff}; boost's unhex throws on
    // a character that is not a hex digit or on an odd digit count.
    W4Data data(str.length() / 2, 0);
    boost::algorithm::unhex(str.begin(), str.end(), data.begin());
    return data;
}

namespace W4 {
namespace Crypto {

boost::optional<std::string> decrypt(const std::string& keyStr, const std::string& hexStr)
{
    W4_TRACE_STATIC("keyStr.length() = " << keyStr.length() << ", hexStr.length() = " << hexStr.length());
    boost::optional<std::string> result;
    // A text that is exactly the trailer, with no ciphertext, yields an empty optional; anything
    // shorter is malformed and throws.
    if (hexStr.length() == kTrailerDigits)
        return result;
    if (hexStr.length() < kTrailerDigits)
        throw std::out_of_range("W4::Crypto::decrypt: enciphered text is too short");

    const size_t cipherDigits = hexStr.length() - kTrailerDigits;
    const W4Data cipherText = fromHexString(hexStr.substr(0, cipherDigits));
    const W4Data tag = fromHexString(hexStr.substr(cipherDigits, kTagDigits));
    const W4Data iv = fromHexString(hexStr.substr(cipherDigits + kTagDigits, kIvDigits));

    W4Sha256 key = sha256(keyStr);
    Wiper<W4Sha256> keyWiper(key);

    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    W4_LOG_DEBUG("ctx = " << static_cast<const void*>(ctx.get()));
    if (!ctx)
        return result;

    int ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
    W4_LOG_DEBUG("EVP_DecryptInit_ex = " << (ok == 1 ? 1 : 0));
    if (ok != 1)
        return result;

    // GCM writes exactly as many bytes as it reads; one spare block keeps the
    // buffer safe whatever the cipher does at the end.
    W4Data plain(cipherText.size() + EVP_MAX_BLOCK_LENGTH, 0);
    Wiper<W4Data> plainWiper(plain);
    int written = 0;
    ok = EVP_DecryptUpdate(ctx.get(), plain.data(), &written, cipherText.data(),
                           static_cast<int>(cipherText.size()));
    W4_LOG_DEBUG("EVP_DecryptUpdate = " << (ok == 1 ? 1 : 0) << ", tmpLength = " << written);
    if (ok != 1)
        return result;

    // The expected tag must be set before the final call, because that call is where GCM compares
    // it.
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                             const_cast<unsigned char*>(tag.data()));
    W4_LOG_DEBUG("EVP_CIPHER_CTX_ctrl = " << (ok == 1 ? 1 : 0));
    if (ok != 1)
        return result;

    int finalWritten = 0;
    ok = EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &finalWritten);
    W4_LOG_DEBUG("EVP_DecryptFinal_ex = " << (ok == 1 ? 1 : 0) << ", tmpLength = " << finalWritten);
    // A tag mismatch fails here, so altered text or a wrong key returns an empty optional and no
    // plaintext leaves the function.
    if (ok != 1)
        return result;

    // The string is built before the wiper clears plain, since a return value is made before
    // locals are destroyed.
    result = std::string(reinterpret_cast<const char*>(plain.data()),
                         static_cast<size_t>(written + finalWritten));
    return result;
}

} // namespace Crypto
} // namespace W4
