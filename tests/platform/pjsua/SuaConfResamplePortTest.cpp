// The conference resample port in front of a 16 kHz downstream port.
#include <W4SuaConfResamplePort.h>

#include <pjlib.h>
#include <pjmedia.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// A 16 kHz, 20 ms mono port that records what is put into it.
struct RecordingPort {
    // Kept first: the callbacks cast the pjmedia_port pointer back to the whole RecordingPort,
    // which works only while base sits at its start.
    pjmedia_port base;
    // One byte copy per put, in arrival order, with its timestamp at the same index in timestamps.
    std::vector<std::vector<pj_uint8_t>> frames;
    std::vector<pj_uint64_t> timestamps;
    // Set by recordDestroy instead of freeing anything, because the struct lives in the fixture.
    bool destroyed = false;
};

pj_status_t recordPut(pjmedia_port* port, pjmedia_frame* frame)
{
    auto* self = reinterpret_cast<RecordingPort*>(port);
    auto* bytes = static_cast<pj_uint8_t*>(frame->buf);
    self->frames.emplace_back(bytes, bytes + frame->size);
    self->timestamps.push_back(frame->timestamp.u64);
    return PJ_SUCCESS;
}

pj_status_t recordGet(pjmedia_port* port, pjmedia_frame* frame)
{
    frame->type = PJMEDIA_FRAME_TYPE_AUDIO;
    // One average frame in bytes: 320 samples of 16 bits, mono, gives 640.
    frame->size = PJMEDIA_PIA_AVG_FSZ(&port->info);
    pj_bzero(frame->buf, frame->size);
    return PJ_SUCCESS;
}

pj_status_t recordDestroy(pjmedia_port* port)
{
    reinterpret_cast<RecordingPort*>(port)->destroyed = true;
    return PJ_SUCCESS;
}

class ConfResamplePort : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(PJ_SUCCESS, pj_init());
        pj_caching_pool_init(&m_cp, nullptr, 0);
        m_pool = pj_pool_create(&m_cp.factory, "test", 4000, 4000, nullptr);
        pj_str_t name = pj_str(const_cast<char*>("downstream"));
        // 320 samples at 16000 Hz is a 20 ms frame.
        pjmedia_port_info_init(&m_down.base.info, &name, PJMEDIA_SIG_CLASS_PORT_AUD('T', 'S'), 16000, 1, 16, 320);
        m_down.base.put_frame = &recordPut;
        m_down.base.get_frame = &recordGet;
        m_down.base.on_destroy = &recordDestroy;
    }
    void TearDown() override
    {
        // Released in reverse order of creation: the pool before its caching pool, and both before
        // pj_shutdown.
        pj_pool_release(m_pool);
        pj_caching_pool_destroy(&m_cp);
        pj_shutdown();
    }

    pj_caching_pool m_cp;
    pj_pool_t* m_pool = nullptr;
    RecordingPort m_down;
};

} // namespace

TEST_F(ConfResamplePort, PresentsTheDownstreamFrameTimeAtTheNewRate)
{
    pjmedia_port* port = nullptr;
    // With the downstream's 20 ms kept, 48000 Hz gives 960 samples per frame.
    ASSERT_EQ(PJ_SUCCESS, w4sua_conf_resample_port_create(m_pool, &m_down.base, 48000, PJMEDIA_RESAMPLE_DONT_DESTROY_DN, &port));
    EXPECT_EQ(48000u, PJMEDIA_PIA_SRATE(&port->info));
    EXPECT_EQ(960u, PJMEDIA_PIA_SPF(&port->info));
    EXPECT_EQ(1u, PJMEDIA_PIA_CCNT(&port->info));
    EXPECT_EQ(16u, PJMEDIA_PIA_BITS(&port->info));
    EXPECT_EQ(0, pj_strcmp2(&port->info.name, "w4sua_resample"));
    EXPECT_EQ(pj_uint32_t(PJMEDIA_SIG_PORT_RESAMPLE), port->info.signature);

    // A real frame is converted down to the downstream's 320 samples.
    std::vector<pj_int16_t> samples(960, 1000);
    pjmedia_frame frame{};
    frame.type = PJMEDIA_FRAME_TYPE_AUDIO;
    frame.buf = samples.data();
    // The size is in bytes: 960 samples of 2 bytes is 1920.
    frame.size = samples.size() * 2;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_port_put_frame(port, &frame));
    ASSERT_EQ(1u, m_down.frames.size());
    // 320 samples at 2 bytes each.
    EXPECT_EQ(640u, m_down.frames[0].size());

    // Getting pulls from the downstream and converts up.
    std::vector<pj_int16_t> out(960);
    pjmedia_frame got{};
    got.buf = out.data();
    got.size = out.size() * 2;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_port_get_frame(port, &got));
    // The upward conversion fills a whole 48 kHz frame: 960 samples, 1920 bytes.
    EXPECT_EQ(1920u, got.size);

    ASSERT_EQ(PJ_SUCCESS, pjmedia_port_destroy(port));
    // PJMEDIA_RESAMPLE_DONT_DESTROY_DN leaves the downstream alive after the resample port is
    // destroyed.
    EXPECT_FALSE(m_down.destroyed);
}

TEST_F(ConfResamplePort, EmptyFrameReachesTheDownstreamAsOneFrameOfSilence)
{
    pjmedia_port* port = nullptr;
    ASSERT_EQ(PJ_SUCCESS, w4sua_conf_resample_port_create(m_pool, &m_down.base, 48000, PJMEDIA_RESAMPLE_DONT_DESTROY_DN, &port));
    pjmedia_frame none{};
    none.type = PJMEDIA_FRAME_TYPE_NONE;
    // A distinct timestamp shows that it is carried through to the downstream unchanged.
    none.timestamp.u64 = 123456;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_port_put_frame(port, &none));
    ASSERT_EQ(1u, m_down.frames.size());
    EXPECT_EQ(640u, m_down.frames[0].size());
    EXPECT_EQ(std::vector<pj_uint8_t>(640, 0), m_down.frames[0]);
    EXPECT_EQ(123456u, m_down.timestamps[0]);
    pjmedia_port_destroy(port);
}

TEST_F(ConfResamplePort, WithoutKeepOptionDestroyingTakesTheDownstreamAlong)
{
    pjmedia_port* port = nullptr;
    // The options omit PJMEDIA_RESAMPLE_DONT_DESTROY_DN, so destroying this port also destroys the
    // downstream.
    ASSERT_EQ(PJ_SUCCESS, w4sua_conf_resample_port_create(m_pool, &m_down.base, 8000, PJMEDIA_RESAMPLE_USE_LINEAR, &port));
    // 20 ms at 8000 Hz is 160 samples.
    EXPECT_EQ(160u, PJMEDIA_PIA_SPF(&port->info));
    pjmedia_port_destroy(port);
    EXPECT_TRUE(m_down.destroyed);
}
