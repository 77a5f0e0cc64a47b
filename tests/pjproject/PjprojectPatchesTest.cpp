// Debian's security patches are part of our pjproject build: the DNS parser
// refuses records that end past the packet (CVE-2023-27585) instead of
// reading beyond it.
#include <pjlib-util.h>
#include <pjlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

class PjlibUtil : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(PJ_SUCCESS, pj_init());
        ASSERT_EQ(PJ_SUCCESS, pjlib_util_init());
        pj_caching_pool_init(&m_cp, nullptr, 0);
        m_pool = pj_pool_create(&m_cp.factory, "dns", 512, 512, nullptr);
    }
    void TearDown() override
    {
        pj_pool_release(m_pool);
        pj_caching_pool_destroy(&m_cp);
        pj_shutdown();
    }

    // Parses the packet from a buffer of exactly its size, so that any read
    // past its end leaves the allocation.
    pj_status_t parse(const std::vector<std::uint8_t>& bytes)
    {
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        pj_dns_parsed_packet* parsed = nullptr;
        return pj_dns_parse_packet(m_pool, exact.get(), unsigned(bytes.size()), &parsed);
    }

    pj_caching_pool m_cp;
    pj_pool_t* m_pool = nullptr;
};

// A response header with one answer and no question.
std::vector<std::uint8_t> oneAnswer()
{
    return {0x12, 0x34, 0x81, 0x80, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
}

} // namespace

TEST_F(PjlibUtil, DnsParserRefusesRecordsEndingPastThePacket)
{
    struct {
        const char* what;
        std::vector<std::uint8_t> tail;
        pj_status_t expected;
    } cases[] = {
        // The answer's name would start at the packet's end.
        {"name at the end", {}, PJLIB_UTIL_EDNSINNAMEPTR},
        // An A record whose rdlength (0) hides that its address is missing.
        {"A without address", {0x00, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x00}, PJLIB_UTIL_EDNSINSIZE},
        // The same for AAAA.
        {"AAAA without address", {0x00, 0x00, 0x1c, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x04, 1, 2, 3, 4},
         PJLIB_UTIL_EDNSINSIZE},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> packet = oneAnswer();
        packet.insert(packet.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(c.expected, parse(packet)) << c.what;
    }
    // A well-formed A record still parses.
    std::vector<std::uint8_t> good = oneAnswer();
    good.insert(good.end(), {0x00, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x04, 127, 0, 0, 1});
    EXPECT_EQ(PJ_SUCCESS, parse(good));
}
