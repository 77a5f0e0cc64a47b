// The downloader's checks of its inputs, in process.

#include "W4Downloader.h"

#include <gtest/gtest.h>

TEST(Downloader, UserInfoIsMaskedOnlyInTheAuthority) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:secret@host:8080/path", "http://***@host:8080/path"},
        {"https://user@host", "https://***@host"},
        {"http://a@b:c@host/x", "http://***@host/x"},
        {"http://host/path@x", "http://host/path@x"},
        {"http://host?q=a@b", "http://host?q=a@b"},
        {"user:pw@host/x", "***@host/x"},
        {"http://host", "http://host"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, W4::Downloader::maskedUrl(c.first)) << c.first;
}

TEST(Downloader, OnlyTheInstalledVersionFormIsAVersion) {
    for (const std::string good : {"1.4090.0", "0.0.0", "10.20.30"})
        EXPECT_TRUE(W4::Downloader::isVersionName(good)) << good;
    for (const std::string bad : {"", "1.2", "1.2.3.4", "../1.2.3", "1.2.3/..", " 1.2.3", "1.2.3\n", "a.b.c", "1..2.3",
                                  "1.2.3;x", "-1.2.3"})
        EXPECT_FALSE(W4::Downloader::isVersionName(bad)) << bad;
}
