// Debian's security patches are part of our pjproject build: the DNS parser
// refuses records that end past the packet (CVE-2023-27585) instead of
// reading beyond it. And our own: a media clock stops without sleeping out
// its frame; a message to send holds a buffer of its own size; an SRTP
// transport stopped keeps no freed libsrtp context.
#include <pjlib-util.h>
#include <pjlib.h>
#include <pjmedia/clock.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/transport_loop.h>
#include <pjmedia/transport_srtp.h>
#include <pjsip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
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

namespace {

class MediaClock : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override
    {
        ASSERT_EQ(PJ_SUCCESS, pj_init());
        pj_caching_pool_init(&m_cp, nullptr, 0);
        m_pool = pj_pool_create(&m_cp.factory, "clock", 512, 512, nullptr);
    }
    void TearDown() override
    {
        pj_pool_release(m_pool);
        pj_caching_pool_destroy(&m_cp);
        pj_shutdown();
    }

    pjmedia_clock* create(unsigned usecInterval)
    {
        pjmedia_clock_param param;
        param.usec_interval = usecInterval;
        param.clock_rate = 8000;
        pjmedia_clock* clock = nullptr;
        EXPECT_EQ(PJ_SUCCESS, pjmedia_clock_create2(m_pool, &param, PJMEDIA_CLOCK_NO_HIGHEST_PRIO, &tick, &m_ticks,
                                                    &clock));
        return clock;
    }

    static void tick(const pj_timestamp*, void* ticks) { ++*static_cast<std::atomic<unsigned>*>(ticks); }

    static double msSince(Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

    pj_caching_pool m_cp;
    pj_pool_t* m_pool = nullptr;
    std::atomic<unsigned> m_ticks{0};
};

} // namespace

// A clock of one-second frames, stopped and destroyed while its thread waits
// for its first tick: neither waits out the frame.
TEST_F(MediaClock, StopAndDestroyWakeTheWaitingThread)
{
    pjmedia_clock* clock = create(1000000);
    ASSERT_NE(nullptr, clock);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(PJ_SUCCESS, pjmedia_clock_start(clock));
        pj_thread_sleep(100);
        const auto start = Clock::now();
        EXPECT_EQ(PJ_SUCCESS, round == 0 ? pjmedia_clock_stop(clock) : pjmedia_clock_destroy(clock));
        EXPECT_LT(msSince(start), 500.0) << (round == 0 ? "stop" : "destroy");
    }
    EXPECT_EQ(0u, m_ticks.load());
}

// The clock still keeps time: 20 ms frames tick, and no faster than that.
TEST_F(MediaClock, TicksAtItsPace)
{
    pjmedia_clock* clock = create(20000);
    ASSERT_NE(nullptr, clock);
    const auto start = Clock::now();
    ASSERT_EQ(PJ_SUCCESS, pjmedia_clock_start(clock));
    const auto deadline = start + std::chrono::seconds(10);
    while (m_ticks.load() < 10 && Clock::now() < deadline)
        pj_thread_sleep(10);
    const unsigned ticks = m_ticks.load();
    const double elapsed = msSince(start);
    EXPECT_EQ(PJ_SUCCESS, pjmedia_clock_destroy(clock));
    EXPECT_GE(ticks, 10u);
    EXPECT_LE(ticks, unsigned(elapsed / 20.0) + 1);
}

// A message encoded for sending keeps a buffer of its own size, not one of
// the largest message's (PJSIP_MAX_PKT_LEN), which a transaction held for
// its whole life; printed again after it grew, it gets a larger one.
TEST(PjsipTxData, EncodedMessageHoldsABufferOfItsOwnSize)
{
    ASSERT_EQ(PJ_SUCCESS, pj_init());
    pj_caching_pool cp;
    pj_caching_pool_init(&cp, nullptr, 0);
    pjsip_endpoint* endpt = nullptr;
    ASSERT_EQ(PJ_SUCCESS, pjsip_endpt_create(&cp.factory, "encode", &endpt));
    pj_str_t uri = pj_str(const_cast<char*>("sip:bob@127.0.0.1:5099"));
    pj_str_t from = pj_str(const_cast<char*>("sip:alice@127.0.0.1"));
    pjsip_tx_data* tdata = nullptr;
    ASSERT_EQ(PJ_SUCCESS, pjsip_endpt_create_request(endpt, &pjsip_options_method, &uri, &from, &uri, nullptr,
                                                     nullptr, -1, nullptr, &tdata));
    ASSERT_EQ(PJ_SUCCESS, pjsip_tx_data_encode(tdata));
    const std::string first(tdata->buf.start, tdata->buf.cur);
    EXPECT_EQ(0u, first.find("OPTIONS sip:bob@127.0.0.1:5099 SIP/2.0\r\n"));
    EXPECT_LT(pj_pool_get_capacity(tdata->pool), pj_size_t(PJSIP_MAX_PKT_LEN / 4));

    // A header longer than the first print, then printed again.
    const std::string value(6000, 'x');
    pj_str_t name = pj_str(const_cast<char*>("X-Long"));
    pj_str_t text = pj_str(const_cast<char*>(value.c_str()));
    pjsip_generic_string_hdr* header = pjsip_generic_string_hdr_create(tdata->pool, &name, &text);
    pjsip_msg_add_hdr(tdata->msg, reinterpret_cast<pjsip_hdr*>(header));
    pjsip_tx_data_invalidate_msg(tdata);
    ASSERT_EQ(PJ_SUCCESS, pjsip_tx_data_encode(tdata));
    const std::string second(tdata->buf.start, tdata->buf.cur);
    EXPECT_NE(std::string::npos, second.find("X-Long: " + value + "\r\n"));
    EXPECT_EQ('\0', *tdata->buf.cur);

    // Shorter again: printed into the buffer it has.
    pj_list_erase(header);
    pjsip_tx_data_invalidate_msg(tdata);
    ASSERT_EQ(PJ_SUCCESS, pjsip_tx_data_encode(tdata));
    EXPECT_EQ(first, std::string(tdata->buf.start, tdata->buf.cur));

    pjsip_tx_data_dec_ref(tdata);
    pjsip_endpt_destroy(endpt);
    pj_caching_pool_destroy(&cp);
    pj_shutdown();
}

// An SRTP transport whose session stopped (a renegotiation without SRTP)
// after it sent a packet: its information no longer reads the stream's
// rollover counter through the freed libsrtp contexts, which crashed pjsua
// when it updated a call's media.
TEST(PjmediaSrtp, StoppedSessionKeepsNoFreedContext)
{
    ASSERT_EQ(PJ_SUCCESS, pj_init());
    pj_caching_pool cp;
    pj_caching_pool_init(&cp, nullptr, 0);
    pjmedia_endpt* endpt = nullptr;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_endpt_create(&cp.factory, nullptr, 1, &endpt));
    pjmedia_transport* loop = nullptr;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_transport_loop_create(endpt, &loop));
    pjmedia_srtp_setting setting;
    pjmedia_srtp_setting_default(&setting);
    setting.close_member_tp = PJ_TRUE;
    pjmedia_transport* srtp = nullptr;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_transport_srtp_create(endpt, loop, &setting, &srtp));

    char key[30];
    std::memset(key, 7, sizeof key);
    pjmedia_srtp_crypto crypto;
    pj_bzero(&crypto, sizeof crypto);
    pj_strset(&crypto.key, key, sizeof key);
    crypto.name = pj_str(const_cast<char*>("AES_CM_128_HMAC_SHA1_80"));
    ASSERT_EQ(PJ_SUCCESS, pjmedia_transport_srtp_start(srtp, &crypto, &crypto));
    // An RTP packet of SSRC 0x1234: the transport now knows its SSRC.
    std::uint8_t packet[12 + 160] = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x00, 0x12, 0x34};
    EXPECT_EQ(PJ_SUCCESS, pjmedia_transport_send_rtp(srtp, packet, sizeof packet));

    ASSERT_EQ(PJ_SUCCESS, pjmedia_transport_srtp_stop(srtp));
    pjmedia_transport_info info;
    pjmedia_transport_info_init(&info);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_transport_get_info(srtp, &info));
    const void* found = pjmedia_transport_info_get_spc_info(&info, PJMEDIA_TRANSPORT_TYPE_SRTP);
    ASSERT_NE(nullptr, found);
    // The buffer need not be aligned for the record: copied out.
    pjmedia_srtp_info srtpInfo;
    std::memcpy(&srtpInfo, found, sizeof srtpInfo);
    EXPECT_FALSE(srtpInfo.active);
    // Read through a context only while one exists.
    EXPECT_EQ(0u, srtpInfo.tx_roc.ssrc);

    pjmedia_transport_close(srtp);
    pjmedia_endpt_destroy(endpt);
    pj_caching_pool_destroy(&cp);
    pj_shutdown();
}
