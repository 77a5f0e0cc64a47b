/*
 * Each call draws a fresh random IV, so two digests of one password differ; the hex is twice the
 * password's length plus 56 characters (16 tag bytes and 12 IV bytes).
 */
#pragma once

// Makes password digests the way the client does: AES-256-GCM under the
// SHA-256 of the user name, written as hex ciphertext, tag, then IV.

#include <iterator>
#include <string>
#include <vector>

#include <boost/algorithm/hex.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace W4Test {

inline std::string makeDigest(const std::string& user, const std::string& password) {
    unsigned char key[32];
    unsigned int keyLength = 0;
    EVP_Digest(user.data(), user.size(), key, &keyLength, EVP_sha256(), nullptr);
    unsigned char iv[12];
    // Twelve bytes is GCM's standard nonce length, which EVP_aes_256_gcm uses without setting an
    // IV length.
    RAND_bytes(iv, sizeof iv);

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    std::vector<unsigned char> cipher(password.size() + 16);
    int length = 0;
    EVP_EncryptUpdate(ctx, cipher.data(), &length,
                      reinterpret_cast<const unsigned char*>(password.data()),
                      static_cast<int>(password.size()));
    int finalLength = 0;
    EVP_EncryptFinal_ex(ctx, cipher.data() + length, &finalLength);
    // GCM adds no padding, so update writes exactly the password's bytes and final writes none: a
    // 6-byte "secret" keeps 6 bytes, giving 68 hex characters overall.
    cipher.resize(static_cast<size_t>(length + finalLength));
    unsigned char tag[16];
    // The tag exists only once EncryptFinal has run, so it must be read after it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
    EVP_CIPHER_CTX_free(ctx);

    std::string hex;
    boost::algorithm::hex_lower(cipher.begin(), cipher.end(), std::back_inserter(hex));
    boost::algorithm::hex_lower(tag, tag + sizeof tag, std::back_inserter(hex));
    boost::algorithm::hex_lower(iv, iv + sizeof iv, std::back_inserter(hex));
    return hex;
}

} // namespace W4Test
