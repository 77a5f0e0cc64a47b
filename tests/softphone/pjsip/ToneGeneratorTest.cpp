// The DTMF tone generator inside a running pjsua: what reaches the sound
// device, the cap on queued digits, teardown after pjsua, and the pair's
// lifetime while digits are played from another thread.
#include "W4SuaTestSupport.h"

#include <W4AudioSystemControl.h>
#include <W4PJSIPToneGenerator.h>
#include <W4PJSIPToneGeneratorTable.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace Control = W4::AudioSystem::Control;
using W4::PJSIPToneGenerator;
using W4::PJSIPToneGeneratorTable;
using W4Test::Pjsua;
using W4Test::tonePower;
using W4Test::waitUntil;

namespace {

int indexOf(const std::string& name)
{
    pjmedia_aud_dev_info info[16];
    unsigned count = 16;
    pjsua_enum_aud_devs(info, &count);
    for (unsigned i = 0; i < count; ++i)
        if (name == info[i].name)
            return int(i);
    return -1;
}

W4::AudioSystem::ObjectId addSpeaker(const std::string& name, const std::string& sink)
{
    Control::DeviceSpec spec;
    spec.name = name;
    spec.inputChannels = 1;
    spec.outputChannels = 1;
    spec.rate = 16000;
    if (!sink.empty()) {
        spec.sink.kind = Control::Sink::Kind::WavFile;
        spec.sink.path = sink;
    }
    return Control::addDevice(spec);
}

} // namespace

TEST(PJSIPToneGenerator, DigitsReachTheSoundDeviceOnly)
{
    std::string sink = ::testing::TempDir() + "tonegen_sink.wav";
    Control::removeAllDevices();
    auto id = addSpeaker("Speaker", sink);
    Pjsua pjsua;
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(indexOf("Speaker"), indexOf("Speaker")));

    PJSIPToneGenerator generator;
    ASSERT_TRUE(generator.valid());
    pjsua_conf_port_info info;
    ASSERT_EQ(PJ_SUCCESS, pjsua_conf_get_port_info(generator.slot(), &info));
    ASSERT_EQ(1u, info.listener_cnt);
    EXPECT_EQ(0, info.listeners[0]);
    EXPECT_EQ(8000u, info.clock_rate);

    generator.play("5");
    EXPECT_EQ(1u, generator.queued());
    ASSERT_TRUE(waitUntil([&] { return generator.queued() == 0; }));
    w4sua_advance_audio_set_no_snd_dev();
    Control::flushSink(id);

    W4Test::Wav wav;
    ASSERT_TRUE(W4Test::readWav(sink, wav));
    auto played = wav.mono();
    // "5" is 770 Hz with 1336 Hz; "1" would be 697 Hz with 1209 Hz.
    EXPECT_GT(tonePower(played, wav.rate, 770), 0.0005);
    EXPECT_GT(tonePower(played, wav.rate, 1336), 0.0005);
    EXPECT_LT(tonePower(played, wav.rate, 697) * 20, tonePower(played, wav.rate, 770));
    EXPECT_LT(tonePower(played, wav.rate, 1209) * 20, tonePower(played, wav.rate, 1336));
}

TEST(PJSIPToneGenerator, QueueHoldsAtMostThirtyOneDigits)
{
    Control::reset();
    Pjsua pjsua;
    PJSIPToneGenerator generator;
    ASSERT_TRUE(generator.valid());

    struct Case {
        const char* digits;
        unsigned queuedAfter;
    };
    const Case cases[] = {
        {"", 0},
        {"12x", 0},                                       // not a DTMF digit: nothing plays
        {"1234567890123456789012345678901234567890", 31}, // 40 digits play only 31
        {"1", 31},                                        // the queue is full
        {"#", 31},
    };
    for (const auto& c : cases) {
        generator.play(c.digits);
        EXPECT_EQ(c.queuedAfter, generator.queued()) << "after \"" << c.digits << "\"";
    }
    generator.play(nullptr);
    EXPECT_EQ(31u, generator.queued());
}

TEST(PJSIPToneGenerator, QueueTakesDigitsAgainOnceItHasPlayed)
{
    Control::removeAllDevices();
    addSpeaker("Speaker", "");
    Pjsua pjsua;
    // The sound device clocks the bridge, and the bridge plays the digits.
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(indexOf("Speaker"), indexOf("Speaker")));
    PJSIPToneGenerator generator;
    generator.play("20");
    generator.play("abcd*#");
    EXPECT_EQ(8u, generator.queued());
    // Lower and upper case letters are both digits of the generator.
    generator.play("ABCD");
    EXPECT_EQ(12u, generator.queued());
    ASSERT_TRUE(waitUntil([&] { return generator.queued() == 0; }));
    generator.play("1234567890123456789012345678901234567890");
    EXPECT_EQ(31u, generator.queued());
}

TEST(PJSIPToneGenerator, OutlivingPjsuaLeavesItAlone)
{
    Control::reset();
    auto pjsua = std::make_unique<Pjsua>();
    unsigned before = pjsua_conf_get_active_ports();
    auto generator = std::make_unique<PJSIPToneGenerator>();
    ASSERT_TRUE(generator->valid());
    EXPECT_EQ(before + 1, pjsua_conf_get_active_ports());
    generator->play("9");
    pjsua.reset();
    ASSERT_EQ(PJSUA_STATE_NULL, pjsua_get_state());
    generator->play("9"); // the port is gone with pjsua's pools; nothing may touch it
    generator.reset();
    SUCCEED();
}

TEST(PJSIPToneGenerator, GeneratorLeavesTheBridgeWhenDestroyed)
{
    Control::reset();
    Pjsua pjsua;
    unsigned before = pjsua_conf_get_active_ports();
    {
        PJSIPToneGenerator generator;
        EXPECT_EQ(before + 1, pjsua_conf_get_active_ports());
    }
    EXPECT_EQ(before, pjsua_conf_get_active_ports());
}

TEST(PJSIPToneGeneratorTable, PairOutlivesTheCallWhileADigitIsPlayed)
{
    Control::reset();
    Pjsua pjsua;
    unsigned before = pjsua_conf_get_active_ports();
    PJSIPToneGeneratorTable table;

    auto pair = table.attach(3);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair, table.attach(3)); // one pair per call
    EXPECT_EQ(before + 2, pjsua_conf_get_active_ports());
    EXPECT_TRUE(pair->sent.valid());
    EXPECT_TRUE(pair->received.valid());
    EXPECT_NE(pair->sent.slot(), pair->received.slot());
    table.detach(3);
    EXPECT_FALSE(table.find(3));
    // The sender still holds the pair: it plays and stays in the bridge.
    pair->sent.play("7");
    EXPECT_EQ(1u, pair->sent.queued());
    EXPECT_EQ(before + 2, pjsua_conf_get_active_ports());
    pair.reset();
    EXPECT_EQ(before, pjsua_conf_get_active_ports());

    // The engine's DTMF operation on one thread, calls ending and starting on
    // another.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop) {
            if (auto found = table.find(5))
                found->sent.play("1");
        }
    });
    for (int i = 0; i < 200; ++i) {
        table.attach(5);
        table.detach(5);
    }
    table.attach(5);
    stop = true;
    sender.join();
    EXPECT_EQ(1u, table.size());
    table.clear();
    EXPECT_EQ(0u, table.size());
    EXPECT_EQ(before, pjsua_conf_get_active_ports());
}
