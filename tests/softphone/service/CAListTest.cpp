/*
 * Checks that W4::CAList writes each appended DER buffer as one PEM certificate block, and that
 * W4::Util::retrieveRootCACertificates exports a trust store to a file in that same layout. The
 * local helper block() builds the expected text with OpenSSL's base64 encoder, so each test
 * compares whole file contents. The export tests choose the store through SSL_CERT_FILE, which is
 * set or unset in each test. The round-trip test makes two self-signed certificates with the
 * openssl command line.
 */
#include "W4CAList.h"
#include "W4TestSupport.h"
#include "W4Util.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

// The standard base64 of bytes, wrapped every 64 characters.
std::string wrappedBase64(const std::string& bytes) {
    // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, plus a trailing NUL,
    // hence the extra byte; 49 bytes need 4*17+1 = 69.
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // n counts only the base64 characters, 68 for 49 bytes, so this drops the NUL slot.
    encoded.resize(n);
    std::string wrapped;
    // Lines break every 64 characters with no newline after the last one: 68 characters give a
    // line of 64 and a line of 4. Empty input gives an empty string.
    for (size_t i = 0; i < encoded.size(); i += 64)
        wrapped += (i ? "\n" : "") + encoded.substr(i, 64);
    return wrapped;
}

std::string block(const std::string& bytes) {
    // For zero bytes this is the header, an empty line and the footer.
    return "-----BEGIN CERTIFICATE-----\n" + wrappedBase64(bytes) + "\n-----END CERTIFICATE-----\n";
}

} // namespace

TEST(CAList, BlocksHaveTheBundleLayout) {
    W4Test::TempDir dir;
    std::string bytes;
    for (int i = 0; i < 200; ++i)
        bytes += static_cast<char>(i * 37 + 11);
    // The sizes cover the empty block, the 1- and 2-byte padding cases and the 48-byte case that
    // fills exactly one 64-character line, with its neighbours on either side.
    for (size_t size : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 200u}) {
        const std::string der = bytes.substr(0, size);
        {
            W4::CAList list(dir / "out.pem");
            list.append(der.data(), static_cast<unsigned>(der.size()));
        }
        EXPECT_EQ(block(der), W4Test::readFile(dir / "out.pem")) << size;
    }
}

TEST(CAList, ExactLinesForTheShortCases) {
    W4Test::TempDir dir;
    {
        W4::CAList list(dir / "out.pem");
        list.append("\x01", 1);
        list.append("ab", 2);
        list.append("abc", 3);
        // 49 bytes encode to 68 characters, so this block spans two lines.
        list.append(std::string(49, 'x').data(), 49);
    }
    EXPECT_EQ("-----BEGIN CERTIFICATE-----\nAQ==\n-----END CERTIFICATE-----\n"
              "-----BEGIN CERTIFICATE-----\nYWI=\n-----END CERTIFICATE-----\n"
              "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n"
              "-----BEGIN CERTIFICATE-----\n"
              "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4\neA==\n"
              "-----END CERTIFICATE-----\n",
              W4Test::readFile(dir / "out.pem"));
}

TEST(CAList, UnopenedDestinationWritesNothing) {
    // The directory does not exist, so the list cannot open its destination.
    W4::CAList list("/nonexistent-dir/out.pem");
    list.append("abc", 3); // no crash, nothing written
    EXPECT_FALSE(boost::filesystem::exists("/nonexistent-dir/out.pem"));
}

TEST(RootCertificates, TheTrustStoreNamedBySslCertFileIsExported) {
    W4Test::TempDir dir;
    const std::string make =
        "cd '" + dir.str() + "' && for n in one two; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $n.key "
        "-out $n.pem -days 2 -subj /CN=$n >/dev/null 2>&1; done && cat one.pem two.pem > bundle.pem && echo ok";
    // The commands are joined by &&, so "ok" is printed only if every certificate was made and the
    // bundle was written.
    ASSERT_EQ("ok\n", W4Test::commandOutput(make));
    ::setenv("SSL_CERT_FILE", (dir / "bundle.pem").c_str(), 1);
    W4::Util::retrieveRootCACertificates(dir / "calist.cert");

    // The same certificates, in order, each in the canonical layout.
    std::string expected;
    for (const char* name : {"one.pem", "two.pem"}) {
        std::FILE* file = std::fopen((dir / name).c_str(), "r");
        // Each certificate is re-encoded to DER so that the expected blocks come from the
        // certificate bytes and not from the text layout of openssl's PEM files.
        X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        unsigned char* der = nullptr;
        int length = i2d_X509(certificate, &der);
        expected += block(std::string(reinterpret_cast<char*>(der), length));
        OPENSSL_free(der);
        X509_free(certificate);
    }
    EXPECT_EQ(expected, W4Test::readFile(dir / "calist.cert"));
}

TEST(RootCertificates, NoCertificatesGiveAnEmptyFile) {
    W4Test::TempDir dir;
    // An existing but empty trust store still gives an output file, with no content.
    W4Test::writeFile(dir / "empty.pem", "");
    ::setenv("SSL_CERT_FILE", (dir / "empty.pem").c_str(), 1);
    W4::Util::retrieveRootCACertificates(dir / "calist.cert");
    EXPECT_TRUE(boost::filesystem::exists(dir / "calist.cert"));
    EXPECT_EQ("", W4Test::readFile(dir / "calist.cert"));
}

TEST(RootCertificates, TheSystemStoreIsUsedByDefault) {
    W4Test::TempDir dir;
    ::unsetenv("SSL_CERT_FILE");
    W4::Util::retrieveRootCACertificates(dir / "calist.cert");
    const std::string text = W4Test::readFile(dir / "calist.cert");
    // Position 0 means the file opens with a certificate header; this needs the system store to
    // hold at least one certificate.
    EXPECT_EQ(0u, text.find("-----BEGIN CERTIFICATE-----\n"));
}
