// pjsua brought up through the settings both engines share (W4SuaSettings.h),
// in the test's process, with a SIP peer of the test's own on loopback. The
// test's thread polls pjsua, as each engine's own thread does.
#include <W4RawSipPeer.h>
#include <W4SuaSettings.h>
#include <W4SuaAudioTeardown.h>

#include <pjsua-lib/pjsua.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

using W4Test::RawSipPeer;
using W4Test::SipMessage;

namespace {

using Clock = std::chrono::steady_clock;

class SharedSettings : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(PJ_SUCCESS, pjsua_create());
        m_created = true;
        pjsua_config config;
        pjsua_logging_config logging;
        pjsua_media_config media;
        w4sua_settings_default(&config, &logging, &media, 4);
        logging.console_level = 0;
        ASSERT_EQ(PJ_SUCCESS, w4sua_settings_init(&config, &logging, &media));
        pjsua_transport_config transport;
        pjsua_transport_config_default(&transport);
        transport.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
        ASSERT_EQ(PJ_SUCCESS, pjsua_transport_create(PJSIP_TRANSPORT_UDP, &transport, nullptr));
        ASSERT_EQ(PJ_SUCCESS, pjsua_set_null_snd_dev());
        ASSERT_EQ(PJ_SUCCESS, pjsua_start());
    }

    void TearDown() override
    {
        if (!m_created)
            return;
        w4sua_audio_teardown();
        pjsua_destroy();
    }

    // Polls pjsua until done answers true or the limit has passed.
    static bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > end)
                return false;
            pjsua_handle_events(10);
        }
        return true;
    }

private:
    bool m_created = false;
};

} // namespace

// A request sent over UDP that has its final answer leaves nothing behind:
// its transaction (which would hold a call's whole dialog for a BYE) ends at
// once rather than lingering for T4 (5 s) to absorb copies of the answer.
TEST_F(SharedSettings, AnAnsweredRequestOverUdpEndsItsTransactionAtOnce)
{
    RawSipPeer peer;
    ASSERT_TRUE(peer.bound());
    const std::string target = "sip:peer@" + peer.address();
    pj_str_t uri = pj_str(const_cast<char*>(target.c_str()));
    pj_str_t from = pj_str(const_cast<char*>("sip:phone@127.0.0.1"));
    pjsip_tx_data* request = nullptr;
    ASSERT_EQ(PJ_SUCCESS, pjsip_endpt_create_request(pjsua_get_pjsip_endpt(), &pjsip_options_method, &uri, &from,
                                                     &uri, nullptr, nullptr, -1, nullptr, &request));
    ASSERT_EQ(PJ_SUCCESS, pjsip_endpt_send_request(pjsua_get_pjsip_endpt(), request, -1, nullptr, nullptr));

    SipMessage options;
    ASSERT_TRUE(pollUntil([&] { return peer.receive(options, std::chrono::milliseconds(0)); },
                          std::chrono::seconds(5)));
    ASSERT_EQ("OPTIONS", options.method());
    EXPECT_EQ(1u, pjsip_tsx_layer_get_tsx_count());
    ASSERT_TRUE(peer.send(options.fromPort, "SIP/2.0 200 OK\nVia: " + options.header("Via") + "\nFrom: " +
                                                options.header("From") + "\nTo: " + options.header("To") +
                                                ";tag=p1\nCall-ID: " + options.header("Call-ID") +
                                                "\nCSeq: " + options.header("CSeq") + "\nContent-Length: 0\n\n"));
    EXPECT_TRUE(pollUntil([] { return pjsip_tsx_layer_get_tsx_count() == 0; }, std::chrono::seconds(2)))
        << pjsip_tsx_layer_get_tsx_count() << " transactions left";
}

// Sound ports open without an echo canceller until one is asked for.
TEST_F(SharedSettings, SoundStartsWithoutAnEchoCanceller)
{
    unsigned tail = 1;
    ASSERT_EQ(PJ_SUCCESS, pjsua_get_ec_tail(&tail));
    EXPECT_EQ(0u, tail);
}
