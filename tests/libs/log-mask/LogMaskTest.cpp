// The masking of secrets in logged SIP messages, SDP and SRTP traces: the
// secret goes, whatever surrounds it; the rest of the line stays.
#include "W4LogMask.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One masking example: a label printed when an expectation fails, the raw log text, and the text
// expected after masking.
struct Case {
    const char* what;
    std::string line;
    std::string expected;
};

// A long, key-like value reused by several cases; only the fact that it is replaced by ***
// matters, not what it contains.
const std::string Key = "WVNfX19zZW1jdGwoKSB2ZXJzaW9uX2lkID0gMHgyMDAw";

} // namespace

TEST(LogMask, MasksSecretsAndKeepsTheRest)
{
    // From these cases, the rules are as follows. An inline: key, in either letter case, is masked
    // up to the next |, ;, blank, line end or end of text, and an empty key is left alone. A
    // Digest response value, quoted or not, is masked, with an escaped quote kept inside the value
    // and an unclosed quote masked up to the line break. A key= after a TX:/RX: trace is masked.
    // "Response msg", rspauth and a transaction key= are not touched.
    const Case cases[] = {
        {"sdes key with lifetime and mki",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + Key + "|2^20|1:32\r\n",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***|2^20|1:32\r\n"},
        {"sdes key alone at the end of the text", "a=crypto:2 AES_256_CM_HMAC_SHA1_32 inline:" + Key,
         "a=crypto:2 AES_256_CM_HMAC_SHA1_32 inline:***"},
        {"several keys of one attribute and session parameters",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + Key + "|2^20;inline:" + Key + " UNENCRYPTED_SRTCP\n",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***|2^20;inline:*** UNENCRYPTED_SRTCP\n"},
        {"key method in capitals", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 INLINE:" + Key,
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 INLINE:***"},
        {"every attribute of a whole message",
         "INVITE sip:bob@127.0.0.1 SIP/2.0\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n"
         "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + Key +
             "\r\na=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:abc/+=\r\n--end msg--",
         "INVITE sip:bob@127.0.0.1 SIP/2.0\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n"
         "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***\r\n"
         "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:***\r\n--end msg--"},
        {"a key cut short by a truncated line", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX1",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***"},
        {"nothing after the key method", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:|2^20",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:|2^20"},
        {"digest response among the other parameters",
         "Authorization: Digest username=\"alice\", realm=\"127.0.0.1\", nonce=\"Y2Fk\", uri=\"sip:127.0.0.1\", "
         "response=\"0f2d4b1e8c3a5d6f7a8b9c0d1e2f3a4b\", algorithm=MD5\r\n",
         "Authorization: Digest username=\"alice\", realm=\"127.0.0.1\", nonce=\"Y2Fk\", uri=\"sip:127.0.0.1\", "
         "response=\"***\", algorithm=MD5\r\n"},
        {"proxy authorization, response last",
         "Proxy-Authorization: Digest username=\"alice\", response=\"0f2d4b1e8c3a5d6f7a8b9c0d1e2f3a4b\"\r\n",
         "Proxy-Authorization: Digest username=\"alice\", response=\"***\"\r\n"},
        {"parameter name in capitals, blanks and a folded line around the equals sign",
         "Authorization: Digest RESPONSE =\r\n \"0f2d4b1e8c3a5d6f7a8b9c0d1e2f3a4b\",nc=00000001\r\n",
         "Authorization: Digest RESPONSE =\r\n \"***\",nc=00000001\r\n"},
        {"unquoted response", "Authorization: Digest response=0f2d4b1e8c3a5d6f, nc=00000001",
         "Authorization: Digest response=***, nc=00000001"},
        {"quoted response with an escaped quote", "Authorization: Digest response=\"ab\\\"cd\", cnonce=\"x\"",
         "Authorization: Digest response=\"***\", cnonce=\"x\""},
        {"response never closed", "Authorization: Digest response=\"0f2d4b1e8c3a\r\nVia: x",
         "Authorization: Digest response=\"***\r\nVia: x"},
        {"pjmedia's trace of the sending key", "srtp0x55d1  TX: AES_CM_128_HMAC_SHA1_80 key=" + Key,
         "srtp0x55d1  TX: AES_CM_128_HMAC_SHA1_80 key=***"},
        {"pjmedia's trace of the receiving key", "srtp0x55d1 RX: AES_256_CM_HMAC_SHA1_80 key=" + Key + "\n",
         "srtp0x55d1 RX: AES_256_CM_HMAC_SHA1_80 key=***\n"},
        {"a response line is no parameter",
         "pjsua_core.c  .RX 512 bytes Response msg 401/REGISTER/cseq=1 (rdata0x1) from TLS 127.0.0.1:5061",
         "pjsua_core.c  .RX 512 bytes Response msg 401/REGISTER/cseq=1 (rdata0x1) from TLS 127.0.0.1:5061"},
        {"the server's rspauth is no response parameter", "Authentication-Info: rspauth=\"abc\", cnonce=\"x\"",
         "Authentication-Info: rspauth=\"abc\", cnonce=\"x\""},
        {"a transaction key is no SRTP key", "tsx0x1 Transaction registered with key=c$z9hG4bK",
         "tsx0x1 Transaction registered with key=c$z9hG4bK"},
        {"nothing secret", "Call 0 state changed to CONFIRMED", "Call 0 state changed to CONFIRMED"},
        {"empty", "", ""},
    };
    // Each case checks both entry points, so the in-place and copying forms must mask identically.
    for (const Case& c : cases) {
        std::string line = c.line;
        // apply edits its argument in place and returns whether it changed anything. A case whose
        // expected text equals its input therefore expects false, as the "nothing secret" and
        // empty cases do.
        EXPECT_EQ(c.line != c.expected, W4::LogMask::apply(line)) << c.what;
        // Checks the in-place result on the local copy, so that c.line stays intact for the
        // masked() check below.
        EXPECT_EQ(c.expected, line) << c.what;
        // masked takes the original text and returns the masked copy; it must give the same result
        // as apply.
        EXPECT_EQ(c.expected, W4::LogMask::masked(c.line)) << c.what;
    }
}
