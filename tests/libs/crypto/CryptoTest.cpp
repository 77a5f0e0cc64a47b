#include "W4Crypto.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/algorithm/hex.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Enciphers password the way the client does: AES-256-GCM under the SHA-256
// of the user name, written as hex ciphertext, tag, then IV.
std::string encipher(const std::string& user, const std::string& password)
{
    unsigned char key[32];
    unsigned int keyLength = 0;
    EVP_Digest(user.data(), user.size(), key, &keyLength, EVP_sha256(), nullptr);
    unsigned char iv[12];
    RAND_bytes(iv, sizeof iv);

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    Bytes cipher(password.size() + 16);
    int length = 0;
    EVP_EncryptUpdate(ctx, cipher.data(), &length, reinterpret_cast<const unsigned char*>(password.data()),
                      static_cast<int>(password.size()));
    int finalLength = 0;
    EVP_EncryptFinal_ex(ctx, cipher.data() + length, &finalLength);
    cipher.resize(static_cast<size_t>(length + finalLength));
    unsigned char tag[16];
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
    EVP_CIPHER_CTX_free(ctx);

    std::string hex;
    boost::algorithm::hex_lower(cipher.begin(), cipher.end(), std::back_inserter(hex));
    boost::algorithm::hex_lower(tag, tag + sizeof tag, std::back_inserter(hex));
    boost::algorithm::hex_lower(iv, iv + sizeof iv, std::back_inserter(hex));
    return hex;
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

TEST(CryptoTest, DecryptsDigestsMadeWithOpenSsl)
{
    const std::string user = "alice@example.com";
    // 972 password bytes give a 2000-character digest, far beyond 256 bytes.
    const std::vector<std::string> passwords = {"s", "p4ss word \xC3\xA9", std::string(200, 'x'),
                                                std::string(972, 'k')};
    for (const std::string& password : passwords) {
        const std::string digest = encipher(user, password);
        auto clear = W4::Crypto::decrypt(user, digest);
        ASSERT_TRUE(clear) << password.size();
        EXPECT_EQ(password, *clear);
        auto fromUpper = W4::Crypto::decrypt(user, upper(digest));
        ASSERT_TRUE(fromUpper);
        EXPECT_EQ(password, *fromUpper);
    }
    EXPECT_EQ(2000u, encipher(user, std::string(972, 'k')).size());
}

TEST(CryptoTest, GivesNoValueForAnotherUserOrDamagedText)
{
    const std::string digest = encipher("alice", "secret");
    EXPECT_FALSE(W4::Crypto::decrypt("bob", digest));
    EXPECT_FALSE(W4::Crypto::decrypt("Alice", digest));

    // One flipped digit in the ciphertext, the tag or the IV.
    for (size_t at : {size_t(0), digest.size() - 50, digest.size() - 1}) {
        std::string damaged = digest;
        damaged[at] = damaged[at] == '0' ? '1' : '0';
        EXPECT_FALSE(W4::Crypto::decrypt("alice", damaged)) << at;
    }

    // A long digest under the wrong name is refused just the same.
    EXPECT_FALSE(W4::Crypto::decrypt("bob", encipher("alice", std::string(972, 'k'))));
}

TEST(CryptoTest, TextWithoutCiphertextGivesNoValue)
{
    EXPECT_FALSE(W4::Crypto::decrypt("alice", std::string(56, 'a')));
    EXPECT_FALSE(W4::Crypto::decrypt("alice", encipher("alice", "")));
}

TEST(CryptoTest, MalformedTextRaises)
{
    EXPECT_THROW(W4::Crypto::decrypt("alice", std::string(55, 'a')), std::out_of_range);
    EXPECT_THROW(W4::Crypto::decrypt("alice", ""), std::out_of_range);
    EXPECT_THROW(W4::Crypto::decrypt("alice", std::string(57, 'a')), boost::algorithm::not_enough_input);
    EXPECT_THROW(W4::Crypto::decrypt("alice", "zz" + std::string(56, 'a')), boost::algorithm::non_hex_input);
    std::string badTag = encipher("alice", "secret");
    badTag[badTag.size() - 40] = 'g';
    EXPECT_THROW(W4::Crypto::decrypt("alice", badTag), boost::algorithm::non_hex_input);
}
