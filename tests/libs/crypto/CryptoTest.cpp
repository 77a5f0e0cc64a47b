/*
 * Checks W4::Crypto::decrypt against digests that W4Test::makeDigest produces. It must return the
 * password for the matching user, whether the hex is lower or upper case. It must give no value
 * for another user, a flipped digit or a digest with nothing enciphered. It must throw when the
 * text is too short, of odd length or not hex.
 */
#include "W4Crypto.h"
#include "W4DigestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/algorithm/hex.hpp>

namespace {

using Bytes = std::vector<unsigned char>;

// A thin alias, so each test reads as enciphering a password for a user.
std::string encipher(const std::string& user, const std::string& password)
{
    return W4Test::makeDigest(user, password);
}

// Works on a copy. The cast to unsigned char keeps std::toupper defined for bytes above 0x7F, such
// as those in the non-ASCII password.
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
        // Upper-casing only changes the hex letters, so a pass here shows that decrypt parses hex
        // in either case.
        auto fromUpper = W4::Crypto::decrypt(user, upper(digest));
        ASSERT_TRUE(fromUpper);
        EXPECT_EQ(password, *fromUpper);
    }
    // The length shows the layout: 2000 = 56 + 2 × 972, so each password byte adds two hex digits
    // to a fixed part of 56.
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
        // Swapping between '0' and '1' keeps the digit valid hex, so the refusal comes from the
        // check on the content and not from parsing.
        damaged[at] = damaged[at] == '0' ? '1' : '0';
        EXPECT_FALSE(W4::Crypto::decrypt("alice", damaged)) << at;
    }

    // A long digest under the wrong name is refused just the same.
    EXPECT_FALSE(W4::Crypto::decrypt("bob", encipher("alice", std::string(972, 'k'))));
}

TEST(CryptoTest, TextWithoutCiphertextGivesNoValue)
{
    // Exactly 56 digits is the fixed part with nothing enciphered, the same length an empty
    // password yields. Such text gives no value rather than an exception.
    EXPECT_FALSE(W4::Crypto::decrypt("alice", std::string(56, 'a')));
    EXPECT_FALSE(W4::Crypto::decrypt("alice", encipher("alice", "")));
}

TEST(CryptoTest, MalformedTextRaises)
{
    // Fewer than 56 digits, including none, fails a range check. 57 digits passes it but leaves an
    // odd digit that hex decoding cannot pair.
    EXPECT_THROW(W4::Crypto::decrypt("alice", std::string(55, 'a')), std::out_of_range);
    EXPECT_THROW(W4::Crypto::decrypt("alice", ""), std::out_of_range);
    EXPECT_THROW(W4::Crypto::decrypt("alice", std::string(57, 'a')), boost::algorithm::not_enough_input);
    EXPECT_THROW(W4::Crypto::decrypt("alice", "zz" + std::string(56, 'a')), boost::algorithm::non_hex_input);
    std::string badTag = encipher("alice", "secret");
    // Forty digits from the end lies inside the part checked as the tag. A non-hex letter there is
    // rejected by decoding before any comparison.
    badTag[badTag.size() - 40] = 'g';
    EXPECT_THROW(W4::Crypto::decrypt("alice", badTag), boost::algorithm::non_hex_input);
}
