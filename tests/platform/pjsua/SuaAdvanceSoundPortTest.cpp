// The advance sound port over the virtual devices: configuration, real
// audio both ways through the conference bridge, resampling, switching.
#include "W4ProbePort.h"
#include "W4SuaTestSupport.h"

#include <W4AudioSystemControl.h>

#include <pjsua-lib/pjsua_internal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>

namespace Control = W4::AudioSystem::Control;
using W4Test::Pjsua;
using W4Test::PjsuaLog;
using W4Test::PjsuaOptions;
using W4Test::ProbePort;
using W4Test::tonePower;
using W4Test::waitUntil;

namespace {

Control::DeviceSpec loopDevice(const std::string& name, double rate, double sineHz, const std::string& sink)
{
    Control::DeviceSpec spec;
    spec.name = name;
    spec.inputChannels = 1;
    spec.outputChannels = 1;
    spec.rate = rate;
    spec.source.kind = Control::Source::Kind::Sine;
    spec.source.frequency = sineHz;
    if (!sink.empty()) {
        spec.sink.kind = Control::Sink::Kind::WavFile;
        spec.sink.path = sink;
    }
    return spec;
}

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

bool ticksAdvance(ProbePort& probe, unsigned by)
{
    unsigned start = probe.ticks();
    return waitUntil([&] { return probe.ticks() >= start + by; });
}

std::vector<pj_int16_t> lastSamples(const std::vector<pj_int16_t>& all, std::size_t n)
{
    return all.size() > n ? std::vector<pj_int16_t>(all.end() - std::ptrdiff_t(n), all.end()) : all;
}

pj_status_t g_savedCalls = 0;
pj_status_t savedOperation(int operation)
{
    g_savedCalls += operation == 0 ? 1 : 100;
    return PJ_SUCCESS;
}

} // namespace

TEST(SuaAdvanceSoundPort, ConfigurationReplacesAndRestoresPjsuaSoundHandling)
{
    PjsuaOptions options;
    options.advancePort = false;
    Pjsua pjsua(options);
    EXPECT_EQ(PJ_SUCCESS, w4sua_advance_audio_destroy()); // not configured
    EXPECT_FALSE(w4sua_advance_audio_is_configure());
    pjsua_var.ua_cfg.cb.on_snd_dev_operation = &savedOperation;

    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_configure());
    EXPECT_TRUE(w4sua_advance_audio_is_configure());
    EXPECT_NE(&savedOperation, pjsua_var.ua_cfg.cb.on_snd_dev_operation);
    EXPECT_EQ(PJ_SUCCESS, w4sua_advance_audio_configure()); // again: nothing changes
    EXPECT_FALSE(w4sua_advance_audio_is_active());

    int capture = 0, playback = 0;
    EXPECT_EQ(PJ_SUCCESS, w4sua_advance_audio_get_snd_dev(&capture, &playback));
    EXPECT_EQ(-1, capture);
    EXPECT_EQ(-2, playback);
    unsigned volume = 0;
    EXPECT_EQ(PJMEDIA_EAUD_NOTREADY, w4sua_advance_audio_get_setting(PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &volume));
    EXPECT_EQ(PJMEDIA_EAUD_NOTREADY, w4sua_advance_audio_set_setting(PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &volume));
    EXPECT_EQ(PJMEDIA_EAUD_NOTREADY, w4sua_advance_audio_set_ec(100, 0));

    // Playback index -1 is opened and kept as -2; the saved callback hears close and open.
    g_savedCalls = 0;
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(-1, -1));
    EXPECT_EQ(101, g_savedCalls);
    EXPECT_TRUE(w4sua_advance_audio_is_active());
    EXPECT_EQ(PJ_SUCCESS, w4sua_advance_audio_get_snd_dev(&capture, &playback));
    EXPECT_EQ(-1, capture);
    EXPECT_EQ(-2, playback);
    EXPECT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_ec(100, 0));
    EXPECT_TRUE(PjsuaLog::shared().contains("w4AdvAud", "Opening sound device PCM@16000/1/20ms"));
    EXPECT_TRUE(PjsuaLog::shared().contains("w4AdvAud", "pjsua lock has been acquired"));

    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_destroy());
    EXPECT_EQ(&savedOperation, pjsua_var.ua_cfg.cb.on_snd_dev_operation);
    EXPECT_FALSE(w4sua_advance_audio_is_configure());
    pjsua_var.ua_cfg.cb.on_snd_dev_operation = nullptr;
}

TEST(SuaAdvanceSoundPort, CaptureReachesTheBridgeAndTheBridgeReachesThePlaybackSink)
{
    std::string sink = ::testing::TempDir() + "adv_sink_16k.wav";
    Control::removeAllDevices();
    auto id = Control::addDevice(loopDevice("Loop", 16000, 1000, sink));
    Pjsua pjsua;
    int index = indexOf("Loop");
    ASSERT_GE(index, 0);
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(index, index));
    EXPECT_EQ(nullptr, w4sua_advance_audio_resample_port());

    ProbePort probe(16000, 700);
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_conf_connect(0, probe.slot()));
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_conf_connect(probe.slot(), 0));
    ASSERT_TRUE(waitUntil([&] { return probe.recorded().size() >= 32000; }));
    auto heard = lastSamples(probe.recorded(), 8000);
    EXPECT_GT(tonePower(heard, 16000, 1000), 0.05);
    EXPECT_LT(tonePower(heard, 16000, 700), 0.01);

    w4sua_advance_audio_set_no_snd_dev();
    Control::flushSink(id);
    W4Test::Wav wav;
    ASSERT_TRUE(W4Test::readWav(sink, wav));
    EXPECT_EQ(16000u, wav.rate);
    auto played = lastSamples(wav.mono(), 8000);
    ASSERT_EQ(8000u, played.size());
    EXPECT_GT(tonePower(played, 16000, 700), 0.05);
    EXPECT_LT(tonePower(played, 16000, 1000), 0.01);
}

TEST(SuaAdvanceSoundPort, DeviceAtAnotherRateGoesThroughTheResamplePort)
{
    std::string sink = ::testing::TempDir() + "adv_sink_48k.wav";
    Control::removeAllDevices();
    auto id = Control::addDevice(loopDevice("Studio", 48000, 1200, sink));
    PjsuaOptions options;
    options.sndClockRate = 48000;
    Pjsua pjsua(options);
    pjmedia_port* bridge = pjmedia_conf_get_master_port(pjsua_var.mconf);
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(indexOf("Studio"), indexOf("Studio")));
    ASSERT_NE(nullptr, w4sua_advance_audio_resample_port());
    EXPECT_EQ(48000u, PJMEDIA_PIA_SRATE(&w4sua_advance_audio_resample_port()->info));

    ProbePort probe(16000, 500);
    w4sua_advance_audio_conf_connect(0, probe.slot());
    w4sua_advance_audio_conf_connect(probe.slot(), 0);
    ASSERT_TRUE(waitUntil([&] { return probe.recorded().size() >= 32000; }));
    auto heard = lastSamples(probe.recorded(), 8000);
    EXPECT_GT(tonePower(heard, 16000, 1200), 0.05);

    // Closing removes the resample port and leaves the bridge's master port intact.
    EXPECT_EQ(bridge, w4sua_advance_audio_set_no_snd_dev());
    EXPECT_EQ(nullptr, w4sua_advance_audio_resample_port());
    EXPECT_EQ(16000u, PJMEDIA_PIA_SRATE(&bridge->info));
    Control::flushSink(id);
    W4Test::Wav wav;
    ASSERT_TRUE(W4Test::readWav(sink, wav));
    EXPECT_EQ(48000u, wav.rate);
    auto played = lastSamples(wav.mono(), 24000);
    ASSERT_EQ(24000u, played.size());
    EXPECT_GT(tonePower(played, 48000, 500), 0.05);
    EXPECT_LT(tonePower(played, 48000, 1200), 0.01);
}

TEST(SuaAdvanceSoundPort, BridgeClockSurvivesSwitchingAndAStoppedDevice)
{
    Control::removeAllDevices();
    Control::addDevice(loopDevice("First", 16000, 800, ""));
    Control::addDevice(loopDevice("Second", 48000, 1500, ""));
    Pjsua pjsua;
    ProbePort probe(16000, 500);
    w4sua_advance_audio_conf_connect(0, probe.slot());
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(indexOf("First"), indexOf("First")));
    ASSERT_TRUE(ticksAdvance(probe, 25));

    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(indexOf("Second"), indexOf("Second")));
    probe.clear();
    ASSERT_TRUE(waitUntil([&] { return probe.recorded().size() >= 16000; }));
    EXPECT_GT(tonePower(lastSamples(probe.recorded(), 8000), 16000, 1500), 0.05);

    // The device side stops; the master port keeps the bridge ticking.
    w4sua_advance_snd_port* port = w4sua_advance_audio_port();
    ASSERT_NE(nullptr, port);
    pjmedia_aud_stream* stream = w4sua_adv_snd_port_get_snd_stream(port);
    ASSERT_NE(nullptr, stream);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_aud_stream_stop(stream));
    EXPECT_TRUE(ticksAdvance(probe, 25));
    pjmedia_aud_stream_start(stream);

    // Unplugging the open device does not stop it either.
    Control::removeDevice(Control::devices().back());
    EXPECT_TRUE(ticksAdvance(probe, 25));
}

// A switch while audio flows stops the port's clock, whose thread waits for
// its next frame, and starts another: the stop wakes that thread rather than
// waiting out the frame, so a switch made just after the bridge's clock has
// ticked takes no frame (20 ms) of its own. The fastest of several switches
// is looked at: a loaded machine slows some, none is held to a frame.
TEST(SuaAdvanceSoundPort, SwitchingDevicesDuringAudioWaitsForNoFrame)
{
    Control::removeAllDevices();
    Control::addDevice(loopDevice("First", 16000, 800, ""));
    Control::addDevice(loopDevice("Second", 16000, 1500, ""));
    Pjsua pjsua;
    ProbePort probe(16000, 500);
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_conf_connect(0, probe.slot()));
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_conf_connect(probe.slot(), 0));
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(indexOf("First"), indexOf("First")));
    ASSERT_TRUE(ticksAdvance(probe, 10));

    using Clock = std::chrono::steady_clock;
    // Until the next tick of the bridge's clock, looked at closely: the
    // clock's thread then waits a whole frame for the one after.
    const auto nextTick = [&probe] {
        const unsigned start = probe.ticks();
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (probe.ticks() == start && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return probe.ticks() != start;
    };
    double fastestMs = 1e9;
    for (int i = 0; i < 10; ++i) {
        const int device = indexOf(i % 2 == 0 ? "Second" : "First");
        ASSERT_TRUE(nextTick());
        const auto start = Clock::now();
        ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(device, device));
        fastestMs = std::min(fastestMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    EXPECT_LT(fastestMs, 8.0);
    // The audio goes on through the last device.
    EXPECT_TRUE(ticksAdvance(probe, 10));
}

TEST(SuaAdvanceSoundPort, DeviceThatCannotCaptureFailsEveryRateAttempt)
{
    Control::removeAllDevices();
    Control::DeviceSpec spec = loopDevice("Mute", 16000, 440, "");
    spec.inputChannels = 0; // a playback-only device cannot serve capture and playback
    Control::addDevice(spec);
    Pjsua pjsua;
    pj_status_t status = w4sua_advance_audio_set_snd_dev(indexOf("Mute"), indexOf("Mute"));
    EXPECT_NE(PJ_SUCCESS, status);
    EXPECT_FALSE(w4sua_advance_audio_is_active());
    EXPECT_TRUE(PjsuaLog::shared().contains("w4AdvAud", "Unable to open advance sound device:"));
}

// pjsua's idle auto-close (one second by default) must not end the advance
// audio: the next call would find the bridge without a clock.
TEST(SuaAdvanceSoundPort, IdleAutoCloseLeavesTheClockRunning)
{
    Control::removeAllDevices();
    Control::addDevice(loopDevice("Desk", 16000, 600, ""));
    PjsuaOptions options;
    options.advancePort = false;
    Pjsua pjsua(options);
    ASSERT_EQ(1, pjsua_var.media_cfg.snd_auto_close_time); // pjsua's default
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_configure());
    EXPECT_EQ(-1, pjsua_var.media_cfg.snd_auto_close_time);
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(indexOf("Desk"), indexOf("Desk")));
    {
        ProbePort probe(16000, 500);
        w4sua_advance_audio_conf_connect(0, probe.slot());
        ASSERT_TRUE(ticksAdvance(probe, 10));
        pjsua_conf_disconnect(0, probe.slot());
    }
    // Even a close that pjsua starts anyway is outlived.
    pjsua_var.media_cfg.snd_auto_close_time = 0;
    pjsua_check_snd_dev_idle();
    pj_thread_sleep(1500);
    EXPECT_TRUE(w4sua_advance_audio_is_configure());
    EXPECT_TRUE(w4sua_advance_audio_is_active());
    EXPECT_TRUE(PjsuaLog::shared().contains("w4AdvAud", "the advance audio keeps running"));
    ProbePort probe(16000, 500);
    w4sua_advance_audio_conf_connect(0, probe.slot());
    EXPECT_TRUE(ticksAdvance(probe, 10));
}

// pjmedia frees the software canceller while the audio threads may use it;
// switching it rapidly while audio flows must neither crash nor stop the bridge.
TEST(SuaAdvanceSoundPort, EchoCancellerSwitchesWhileAudioFlows)
{
    Control::removeAllDevices();
    Control::addDevice(loopDevice("Desk", 16000, 600, ""));
    Pjsua pjsua;
    unsigned tail = 99;
    EXPECT_EQ(PJMEDIA_EAUD_NOTREADY, w4sua_advance_audio_get_ec_tail(&tail));
    EXPECT_EQ(0u, tail);
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(indexOf("Desk"), indexOf("Desk")));
    ProbePort probe(16000, 500);
    w4sua_advance_audio_conf_connect(0, probe.slot());
    w4sua_advance_audio_conf_connect(probe.slot(), 0);
    ASSERT_TRUE(ticksAdvance(probe, 5));
    for (int i = 0; i < 300; ++i) {
        unsigned wanted = i % 2 ? 0 : 200;
        ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_ec(wanted, 0));
        ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_get_ec_tail(&tail));
        ASSERT_EQ(wanted, tail);
        if (i % 10 == 0)
            pj_thread_sleep(3);
    }
    EXPECT_TRUE(ticksAdvance(probe, 10));
    probe.clear();
    ASSERT_TRUE(waitUntil([&] { return probe.recorded().size() >= 8000; }));
    EXPECT_GT(tonePower(lastSamples(probe.recorded(), 4000), 16000, 600), 0.05);
}

// With every device gone the open fails; the bridge keeps ticking on a null
// clock until a device opens again, and then runs from the device's side.
TEST(SuaAdvanceSoundPort, BridgeKeepsAClockWhileNoDeviceOpens)
{
    Control::removeAllDevices();
    Pjsua pjsua;
    ProbePort probe(16000, 500);
    w4sua_advance_audio_conf_connect(0, probe.slot());
    EXPECT_TRUE(ticksAdvance(probe, 10)); // configured, nothing opened yet

    Control::addDevice(loopDevice("Desk", 16000, 900, ""));
    pjmedia_aud_dev_refresh();
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(indexOf("Desk"), indexOf("Desk")));
    ASSERT_TRUE(ticksAdvance(probe, 10));

    // The engine's refresh: close, list again, open the defaults.
    Control::removeAllDevices();
    w4sua_advance_audio_set_no_snd_dev();
    pjmedia_aud_dev_refresh();
    EXPECT_NE(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(-1, -2));
    EXPECT_FALSE(w4sua_advance_audio_is_active());
    EXPECT_TRUE(PjsuaLog::shared().contains("w4AdvAud", "the bridge runs on a null clock"));
    unsigned start = probe.ticks();
    pj_thread_sleep(1000);
    EXPECT_GE(probe.ticks(), start + 30u); // 20 ms frames: about 50 a second

    Control::addDevice(loopDevice("Back", 16000, 1300, ""));
    pjmedia_aud_dev_refresh();
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(indexOf("Back"), indexOf("Back")));
    EXPECT_TRUE(w4sua_advance_audio_is_active());
    probe.clear();
    ASSERT_TRUE(waitUntil([&] { return probe.recorded().size() >= 16000; }));
    EXPECT_GT(tonePower(lastSamples(probe.recorded(), 8000), 16000, 1300), 0.05);
    // One clock only: a second one would double the bridge's pace.
    start = probe.ticks();
    pj_thread_sleep(1000);
    EXPECT_LE(probe.ticks(), start + 75u);
}

// Closing when nothing is open keeps the null clock that drives the bridge:
// the bridge goes on at one clock's pace, neither stopped nor doubled.
TEST(SuaAdvanceSoundPort, ClosingWithNothingOpenKeepsTheOneNullClock)
{
    Control::removeAllDevices();
    Pjsua pjsua;
    ProbePort probe(16000, 500);
    w4sua_advance_audio_conf_connect(0, probe.slot());
    ASSERT_TRUE(ticksAdvance(probe, 10));
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(nullptr, w4sua_advance_audio_set_no_snd_dev());
    EXPECT_FALSE(w4sua_advance_audio_is_active());
    unsigned start = probe.ticks();
    pj_thread_sleep(1000);
    EXPECT_GE(probe.ticks(), start + 30u); // 20 ms frames: about 50 a second
    EXPECT_LE(probe.ticks(), start + 75u);

    // A device still opens after it, and the null clock gives way to it.
    Control::addDevice(loopDevice("Desk", 16000, 900, ""));
    pjmedia_aud_dev_refresh();
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(indexOf("Desk"), indexOf("Desk")));
    EXPECT_TRUE(w4sua_advance_audio_is_active());
    start = probe.ticks();
    pj_thread_sleep(1000);
    EXPECT_GE(probe.ticks(), start + 30u);
    EXPECT_LE(probe.ticks(), start + 75u);
}

namespace {

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits of the process's threads with that name, summed: each wake of a
// thread ends in a wait again, a voluntary switch; the switches when a
// running thread is preempted count how loaded the machine is, not wakes.
long switchesOf(const std::string& name)
{
    long total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return -1;
    while (const dirent* entry = ::readdir(tasks)) {
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        if (entry->d_name[0] == '.' || fileText(task + "/comm") != name + "\n")
            continue;
        const std::string status = fileText(task + "/status");
        const char* key = "\nvoluntary_ctxt_switches:";
        const auto at = status.find(key);
        if (at != std::string::npos)
            total += std::strtol(status.c_str() + at + std::strlen(key), nullptr, 10);
    }
    ::closedir(tasks);
    return total;
}

// Stops the clocks while the bridge is idle, for one test.
struct IdleClocks {
    IdleClocks() { w4sua_advance_audio_stop_clocks_while_idle(true); }
    ~IdleClocks() { w4sua_advance_audio_stop_clocks_while_idle(false); }
};

} // namespace

// Without a device the null clock ticks only while the bridge has a
// connection to carry: an idle bridge costs no wake-ups, and a connection
// starts the clock at once, also again after it stopped.
TEST(SuaAdvanceSoundPort, NullClockTicksOnlyWhileTheBridgeCarriesSomething)
{
    Control::removeAllDevices();
    IdleClocks idle;
    Pjsua pjsua;
    ProbePort probe(16000, 500);
    ASSERT_TRUE(waitUntil([] { return !w4sua_advance_audio_clock_running(); }));
    long before = switchesOf("w4nullclk");
    pj_thread_sleep(500);
    EXPECT_LE(switchesOf("w4nullclk"), before + 2); // 25 frames would have passed
    EXPECT_EQ(0u, probe.ticks());

    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_conf_connect(0, probe.slot()));
        EXPECT_TRUE(waitUntil([] { return w4sua_advance_audio_clock_running(); }));
        unsigned start = probe.ticks();
        pj_thread_sleep(500);
        EXPECT_GE(probe.ticks(), start + 15u); // 20 ms frames: about 25
        EXPECT_LE(probe.ticks(), start + 40u);

        ASSERT_EQ(PJ_SUCCESS, pjsua_conf_disconnect(0, probe.slot()));
        ASSERT_TRUE(waitUntil([] { return !w4sua_advance_audio_clock_running(); }));
        before = switchesOf("w4nullclk");
        start = probe.ticks();
        pj_thread_sleep(300);
        EXPECT_LE(switchesOf("w4nullclk"), before + 2);
        EXPECT_LE(probe.ticks(), start + 1u);
    }
}

// An open device's clock stops too while the bridge carries nothing, the
// device staying open; a connection brings its audio back at once, and an
// idle bridge stops it again within about a second.
TEST(SuaAdvanceSoundPort, OpenDeviceClockStopsWhileTheBridgeIsIdle)
{
    Control::removeAllDevices();
    Control::addDevice(loopDevice("Desk", 16000, 700, ""));
    IdleClocks idle;
    Pjsua pjsua;
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(indexOf("Desk"), indexOf("Desk")));
    ASSERT_TRUE(waitUntil([] { return !w4sua_advance_audio_clock_running(); }));
    EXPECT_TRUE(w4sua_advance_audio_is_active());
    ProbePort probe(16000, 500);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_conf_connect(0, probe.slot()));
        ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_conf_connect(probe.slot(), 0));
        ASSERT_TRUE(waitUntil([] { return w4sua_advance_audio_clock_running(); }));
        probe.clear();
        ASSERT_TRUE(waitUntil([&] { return probe.recorded().size() >= 8000; }));
        EXPECT_GT(tonePower(lastSamples(probe.recorded(), 4000), 16000, 700), 0.05);
        // The canceller switches while the clock runs.
        ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_ec(200, 0));
        ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_ec(0, 0));

        ASSERT_EQ(PJ_SUCCESS, pjsua_conf_disconnect(0, probe.slot()));
        ASSERT_EQ(PJ_SUCCESS, pjsua_conf_disconnect(probe.slot(), 0));
        ASSERT_TRUE(waitUntil([] { return !w4sua_advance_audio_clock_running(); }));
        const unsigned start = probe.ticks();
        const long before = switchesOf("w4devidle");
        pj_thread_sleep(400);
        EXPECT_LE(probe.ticks(), start + 1u);
        EXPECT_LE(switchesOf("w4devidle"), before + 1);
        EXPECT_TRUE(w4sua_advance_audio_is_active());
    }
}

// A connection made while a clock runs does not wake the clock's thread: it
// would only take the processor of the caller (pjsua's thread connecting a
// call's audio) and delay what that thread does next. The clock carries the
// connection at its next frame as it does the others.
TEST(SuaAdvanceSoundPort, AConnectionToARunningClockWakesNoThread)
{
    struct Case {
        const char* clock;
        bool device;
    };
    for (const Case& c : {Case{"w4nullclk", false}, Case{"w4devidle", true}}) {
        SCOPED_TRACE(c.clock);
        Control::removeAllDevices();
        if (c.device)
            Control::addDevice(loopDevice("Desk", 16000, 700, ""));
        IdleClocks idle;
        Pjsua pjsua;
        if (c.device)
            ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(indexOf("Desk"), indexOf("Desk")));
        ProbePort carried(16000, 500);
        ProbePort other(16000, 500);
        ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_conf_connect(0, carried.slot()));
        ASSERT_TRUE(waitUntil([] { return w4sua_advance_audio_clock_running(); }));
        ASSERT_TRUE(ticksAdvance(carried, 5));
        const long before = switchesOf(c.clock);
        const auto start = std::chrono::steady_clock::now();
        // Spread out, so that each wake would show as a switch of its own.
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_conf_connect(other.slot(), 0));
            ASSERT_EQ(PJ_SUCCESS, pjsua_conf_disconnect(other.slot(), 0));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const auto frames = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  start).count() / 20;
        // Its own frames only (a device clock's thread looks once a second),
        // and a margin for the bridge's lock, which the clock may find taken
        // by a connection on a loaded machine: a thread woken by each of the
        // 100 connections would switch at least 100 times more.
        EXPECT_LE(switchesOf(c.clock), before + 2 * frames + 4 + 30);
        EXPECT_TRUE(ticksAdvance(carried, 5));
        ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_conf_connect(other.slot(), 0));
        EXPECT_TRUE(ticksAdvance(other, 5));
    }
}

// Unless asked, the clocks run whatever is connected: an application that
// connects with pjsua itself is never left without a clock.
TEST(SuaAdvanceSoundPort, ClocksRunWhileIdleUnlessAsked)
{
    Control::removeAllDevices();
    Pjsua pjsua;
    ProbePort probe(16000, 500);
    EXPECT_TRUE(waitUntil([] { return w4sua_advance_audio_clock_running(); }));
    pjsua_conf_connect(0, probe.slot());
    EXPECT_TRUE(ticksAdvance(probe, 10));

    Control::addDevice(loopDevice("Desk", 16000, 700, ""));
    pjmedia_aud_dev_refresh();
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(indexOf("Desk"), indexOf("Desk")));
    pjsua_conf_disconnect(0, probe.slot());
    pj_thread_sleep(1500);
    EXPECT_TRUE(w4sua_advance_audio_clock_running());
    pjsua_conf_connect(0, probe.slot());
    EXPECT_TRUE(ticksAdvance(probe, 10));
}

// A device that cannot start again when the bridge needs its clock (it died
// while the bridge was idle) never leaves the bridge without a clock while
// the clock reads as running: the port's own clock drives the bridge, the
// device is tried again, and its audio comes back once it can start.
TEST(SuaAdvanceSoundPort, DeviceThatCannotRestartIsTriedAgainWhileTheBridgeRuns)
{
    Control::removeAllDevices();
    const auto id = Control::addDevice(loopDevice("Desk", 16000, 700, ""));
    IdleClocks idle;
    Pjsua pjsua;
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(indexOf("Desk"), indexOf("Desk")));
    ASSERT_TRUE(waitUntil([] { return !w4sua_advance_audio_clock_running(); }));
    ASSERT_EQ(W4::AudioSystem::kNoError, Control::setAlive(id, false));

    ProbePort probe(16000, 500);
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_conf_connect(0, probe.slot()));
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_conf_connect(probe.slot(), 0));
    EXPECT_TRUE(ticksAdvance(probe, 25));
    EXPECT_TRUE(w4sua_advance_audio_clock_running());
    EXPECT_TRUE(PjsuaLog::shared().contains("w4AdvAud", "Failed to start the sound device again"));

    ASSERT_EQ(W4::AudioSystem::kNoError, Control::setAlive(id, true));
    EXPECT_TRUE(waitUntil([&] {
        const auto heard = probe.recorded();
        if (heard.size() < 4000)
            return false;
        if (tonePower(lastSamples(heard, 2000), 16000, 700) > 0.05)
            return true;
        probe.clear();
        return false;
    }));
    EXPECT_TRUE(PjsuaLog::shared().contains("w4AdvAud", "The sound device started again"));
}
