// The device factory and the audio device extension over virtual devices,
// through pjsua: listing, volume and mute, and change notifications.
#include "W4SuaTestSupport.h"

#include <W4AudioSystemControl.h>

#include <atomic>
#include <thread>

namespace AS = W4::AudioSystem;
namespace Control = W4::AudioSystem::Control;
using W4Test::Pjsua;
using W4Test::PjsuaLog;
using W4Test::PjsuaOptions;
using W4Test::waitUntil;

namespace {

// Asks the factory for at most 16 devices: count goes in as the array capacity and comes back as
// the number filled, so the vector holds exactly the entries written. A failed call is only an
// EXPECT failure, so the caller still gets whatever count was left.
std::vector<pjmedia_aud_dev_info> listing()
{
    pjmedia_aud_dev_info info[16];
    unsigned count = 16;
    EXPECT_EQ(PJ_SUCCESS, w4sua_advance_audio_enum_aud_devs(info, &count));
    return std::vector<pjmedia_aud_dev_info>(info, info + count);
}

// Gives the position of the first entry with this exact name, or -1 if there is none. Each call
// enumerates again, so the index follows the factory's list at that moment, not an older one.
int indexOf(const std::string& name)
{
    auto devices = listing();
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (name == devices[i].name)
            return int(i);
    return -1;
}

// Sets only name and channel counts; every other DeviceSpec field keeps its default. Tests change
// those fields on the returned copy before adding it.
Control::DeviceSpec device(const std::string& name, unsigned in, unsigned out)
{
    Control::DeviceSpec spec;
    spec.name = name;
    spec.inputChannels = in;
    spec.outputChannels = out;
    return spec;
}

// One call to a volume handler, as onVolume received it. Input and output handlers share onVolume,
// so the scope is not recorded.
struct Heard {
    int device;
    unsigned volume;
    bool muted;
};
// Handlers run on the audio system's listener thread, so g_heard is only touched under this mutex.
// These globals are shared by every test in this file.
std::mutex g_mutex;
std::vector<Heard> g_heard;
std::atomic<int> g_listChanges{0};
// -100 means "never called". It is kept apart from -2 (default not yet listed) and from real
// indexes.
std::atomic<int> g_defaultOutput{-100};

void onVolume(int device, unsigned volume, bool muted)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_heard.push_back({device, volume, muted});
}
void onDevices() { ++g_listChanges; }
void onDefaultOutput(int device) { g_defaultOutput = device; }

// Returns a copy taken under the lock, so callers can index into it while the listener keeps
// appending.
std::vector<Heard> heard()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_heard;
}

} // namespace

TEST(SuaAudioDevExt, ListsDefaultsFirstAndNumbersDuplicateNames)
{
    Control::removeAllDevices();
    auto speaker = Control::addDevice(device("Speaker", 0, 2));
    Control::addDevice(device("Mic", 1, 0));
    auto secondMic = Control::addDevice(device("Mic", 1, 0));
    // Its sample rate cannot be read, so default_param has to fall back for this device (checked
    // at index 3 below).
    Control::DeviceSpec odd = device("Odd", 1, 1);
    odd.rateReadable = false;
    Control::addDevice(odd);
    Control::setDefaultInput(secondMic);
    Control::setDefaultOutput(speaker);
    Pjsua pjsua;

    // Expected order: default input first, then default output, then the rest in the order added.
    // The second Mic is the default input and keeps the plain name. The first Mic comes later and
    // is numbered "Mic 1", so the suffixes follow listing order, not insertion order.
    auto devices = listing();
    ASSERT_EQ(4u, devices.size());
    const char* expected[] = {"Mic", "Speaker", "Mic 1", "Odd"};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_STREQ(expected[i], devices[i].name);
        EXPECT_STREQ("core audio", devices[i].driver);
    }
    EXPECT_EQ(0u, devices[1].input_count);
    EXPECT_EQ(2u, devices[1].output_count);
    EXPECT_TRUE(devices[1].caps & PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING);
    EXPECT_EQ(48000u, devices[0].default_samples_per_sec);

    pjmedia_aud_param param;
    // Index 3 is Odd. Without a readable rate it gets 16000 Hz and 320 samples per frame, which is
    // 320 / 16000 = 20 ms.
    ASSERT_EQ(PJ_SUCCESS, pjmedia_aud_dev_default_param(3, &param));
    EXPECT_EQ(16000u, param.clock_rate);
    EXPECT_EQ(320u, param.samples_per_frame);
    // Speaker has no input channels, so its default parameters are playback-only with no capture
    // device.
    ASSERT_EQ(PJ_SUCCESS, pjmedia_aud_dev_default_param(1, &param));
    EXPECT_EQ(PJMEDIA_DIR_PLAYBACK, param.dir);
    EXPECT_EQ(PJMEDIA_AUD_INVALID_DEV, param.rec_id);

    // Both start at 9 so the checks prove the calls overwrote them. 0 and 1 are the listing
    // positions of the default input and output.
    int in = 9, out = 9;
    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_get_system_default_in(&in));
    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_get_system_default_out(&out));
    EXPECT_EQ(0, in);
    EXPECT_EQ(1, out);
}

TEST(SuaAudioDevExt, VolumeAndMuteRoundAndReportMissingOrRefusedControls)
{
    Control::removeAllDevices();
    auto box = Control::addDevice(device("Box", 1, 2));
    Control::DeviceSpec plain = device("Plain", 1, 1);
    // Both scopes lack volume and mute controls; the failures below depend on this.
    plain.inputControls = plain.outputControls = {false, false};
    Control::addDevice(plain);
    Pjsua pjsua;
    int index = indexOf("Box");
    ASSERT_GE(index, 0);

    // Scalars become percentages rounded to nearest. 0.625 gives 62.5, so 63. 0.99999 gives
    // 99.999, so 100.
    struct {
        float scalar;
        unsigned percent;
    } cases[] = {{0.625f, 63}, {0.5f, 50}, {0.99999f, 100}, {0.0f, 0}};
    for (const auto& c : cases) {
        Control::setVolume(box, AS::Scope::Output, c.scalar);
        unsigned volume = 999;
        EXPECT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_get_output_volume(index, &volume));
        EXPECT_EQ(c.percent, volume) << c.scalar;
    }
    // -2 resolves to the default playback device through its name.
    unsigned volume = 999;
    // Expects 0 because the last case left Box at 0.0.
    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_get_output_volume(-2, &volume));
    EXPECT_EQ(0u, volume);

    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_set_input_volume(index, 40));
    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_get_input_volume(index, &volume));
    EXPECT_EQ(40u, volume);
    bool muted = true;
    // Muting output must leave the input mute state alone, checked next.
    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_set_output_mute(index, true));
    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_is_output_muted(index, &muted));
    EXPECT_TRUE(muted);
    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_is_input_muted(index, &muted));
    EXPECT_FALSE(muted);

    // A device without the controls, and one that refuses them, report failures.
    int bare = indexOf("Plain");
    // Setting, muting and reading all give INVOP on a device without controls. The log names it as
    // "output device:<index>:core audio:<name>".
    EXPECT_EQ(PJMEDIA_EAUD_INVOP, w4sua_audio_dev_ext_set_output_volume(bare, 30));
    EXPECT_EQ(PJMEDIA_EAUD_INVOP, w4sua_audio_dev_ext_set_input_mute(bare, true));
    EXPECT_EQ(PJMEDIA_EAUD_INVOP, w4sua_audio_dev_ext_get_output_volume(bare, &volume));
    EXPECT_TRUE(PjsuaLog::shared().contains("w4coreaud", "output device:" + std::to_string(bare) +
                                                              ":core audio:Plain does not support volume control"));
    // From here writes to Box fail. The write of 0 below still succeeds because 0 already equals
    // the current value.
    Control::setRefuseWrites(box, true);
    EXPECT_NE(PJ_SUCCESS, w4sua_audio_dev_ext_set_output_volume(index, 80));
    EXPECT_NE(PJ_SUCCESS, w4sua_audio_dev_ext_set_output_mute(index, false));
    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_set_output_volume(index, 0)); // already there: nothing to write
    // A device without controls also cannot take a volume handler.
    EXPECT_EQ(PJMEDIA_EAUD_INVOP, w4sua_audio_dev_ext_set_device_output_volume_handler(bare, &onVolume));
    // Only two devices are listed, so index 7 is out of range and gives INVDEV instead of INVOP.
    EXPECT_EQ(PJMEDIA_EAUD_INVDEV, w4sua_audio_dev_ext_set_output_volume(7, 10));
}

TEST(SuaAudioDevExt, HandlersHearChangesUntilTheDeviceIsUnplugged)
{
    Control::removeAllDevices();
    auto headset = Control::addDevice(device("Headset", 1, 1));
    auto speaker = Control::addDevice(device("Speaker", 0, 2));
    Control::setDefaultOutput(headset);
    Pjsua pjsua;
    int index = indexOf("Headset");
    int speakerIndex = indexOf("Speaker");
    // Handlers are registered by listing index. The index then comes back as Heard.device.
    ASSERT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_set_device_output_volume_handler(index, &onVolume));
    ASSERT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_set_device_input_volume_handler(index, &onVolume));
    ASSERT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_set_device_handler(&onDevices));
    ASSERT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_set_default_output_handler(&onDefaultOutput));

    // The change reaches the handler on another thread, so the check waits for the first entry.
    ASSERT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_set_output_volume(index, 30));
    ASSERT_TRUE(waitUntil([] { return heard().size() == 1; }));
    EXPECT_EQ(index, heard()[0].device);
    EXPECT_EQ(30u, heard()[0].volume);
    EXPECT_FALSE(heard()[0].muted);
    // A mute made on the audio system side is reported too, and it keeps the volume of 30.
    Control::setMute(headset, AS::Scope::Output, true);
    ASSERT_TRUE(waitUntil([] { return heard().size() == 2; }));
    EXPECT_EQ(30u, heard()[1].volume);
    EXPECT_TRUE(heard()[1].muted);

    // A refresh carries the handlers over.
    pjmedia_aud_dev_refresh();
    // 0.2 becomes 20. Only the carried-over input handler can produce this third entry.
    Control::setVolume(headset, AS::Scope::Input, 0.2f);
    ASSERT_TRUE(waitUntil([] { return heard().size() == 3; }));
    EXPECT_EQ(20u, heard()[2].volume);

    // Unplugged: the device list and default output change, the check sees
    // it, and the handlers are gone.
    Control::removeDevice(headset);
    // Lets the listener deliver the removal before the checks read the globals.
    Control::waitForNotifications();
    EXPECT_GE(g_listChanges.load(), 1);
    bool changed = false;
    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_check_device(index, &changed));
    EXPECT_TRUE(changed);
    // The new default is reported by Speaker's listing index.
    EXPECT_EQ(speakerIndex, g_defaultOutput.load());
    // The removed device still changes, but its handlers are gone, so the count stays at 3.
    Control::setVolume(headset, AS::Scope::Output, 0.9f);
    Control::waitForNotifications();
    EXPECT_EQ(3u, heard().size());

    // A default the factory has not listed yet comes as -2.
    auto fresh = Control::addDevice(device("Fresh", 0, 2));
    Control::setDefaultOutput(fresh);
    Control::waitForNotifications();
    EXPECT_EQ(-2, g_defaultOutput.load());

    // After refresh Speaker is looked up again, because its index may have moved. check_device
    // then finds it unchanged.
    pjmedia_aud_dev_refresh();
    bool speakerChanged = true;
    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_check_device(indexOf("Speaker"), &speakerChanged));
    EXPECT_FALSE(speakerChanged);
    (void)speaker;
    // Passing null clears the device-list handler so it does not outlive this test.
    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_set_device_handler(nullptr));
}

TEST(SuaAudioDevExt, ListenersNeverSeeAHalfBuiltListDuringRefresh)
{
    Control::removeAllDevices();
    auto box = Control::addDevice(device("Box", 1, 1));
    Pjsua pjsua;
    ASSERT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_set_device_output_volume_handler(indexOf("Box"), &onVolume));
    std::atomic<bool> stop{false};
    // The loop keeps going until stop is set and at least 10 changes are made. (i % 100) / 100
    // stays within 0.00 to 0.99.
    std::thread adjuster([&] {
        // A few changes at least, however late this thread starts.
        for (int i = 0; !stop || i < 10; ++i)
            Control::setVolume(box, AS::Scope::Output, (i % 100) / 100.0f);
    });
    // Each round adds and removes a device and refreshes after each step, while the adjuster fires
    // volume callbacks.
    for (int i = 0; i < 200; ++i) {
        auto extra = Control::addDevice(device("Extra", 1, 1));
        pjmedia_aud_dev_refresh();
        Control::removeDevice(extra);
        pjmedia_aud_dev_refresh();
    }
    stop = true;
    adjuster.join();
    Control::waitForNotifications();
    EXPECT_FALSE(heard().empty());
}

TEST(SuaAudioDevExt, LockedApiRefusesWrongStatesAndUninitialisedExtension)
{
    unsigned volume = 0;
    // Before any pjsua exists the call is ignored, not failed.
    EXPECT_EQ(PJ_EIGNORED, w4sua_audio_dev_ext_get_output_volume(0, &volume)); // no pjsua
    PjsuaOptions options;
    // With the extension off, calls that take the lock answer ECANCELLED.
    options.audioExtension = false;
    options.advancePort = false;
    Pjsua pjsua(options);
    int device = 0;
    EXPECT_EQ(PJ_ECANCELLED, w4sua_audio_dev_ext_get_system_default_out(&device));
    EXPECT_EQ(PJ_ECANCELLED, w4sua_audio_dev_ext_set_device_handler(&onDevices));
    EXPECT_EQ(PJ_ECANCELLED, w4sua_audio_dev_ext_set_device_output_volume_handler(0, &onVolume));
    // Shutdown still succeeds even though the extension was never set up.
    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_shutdown());
}

namespace {
pj_status_t silentPlay(void*, pjmedia_frame* frame)
{
    // Fills the playback frame with zeros, frame->size bytes of them.
    pj_bzero(frame->buf, frame->size);
    return PJ_SUCCESS;
}
pj_status_t ignoreCapture(void*, pjmedia_frame*) { return PJ_SUCCESS; }
} // namespace

TEST(SuaAudioDevExt, StreamLatencyReportsAreStableAndVolumeCapabilityWorks)
{
    Control::removeAllDevices();
    Control::DeviceSpec spec = device("Desk", 1, 1);
    // These two frame counts drive the latency values checked below.
    spec.bufferFrames = 480;
    spec.latencyFrames = 480;
    Control::addDevice(spec);
    Pjsua pjsua;
    pjmedia_aud_param param;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_aud_dev_default_param(indexOf("Desk"), &param));
    param.clock_rate = 16000;
    param.samples_per_frame = 320;
    pjmedia_aud_stream* stream = nullptr;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_aud_stream_create(&param, &ignoreCapture, &silentPlay, nullptr, &stream));
    unsigned first = 0, second = 0;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_aud_stream_get_cap(stream, PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY, &first));
    ASSERT_EQ(PJ_SUCCESS, pjmedia_aud_stream_get_cap(stream, PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY, &second));
    // At 16000 Hz, 480 + 480 frames is 960 * 1000 / 16000 = 60 ms. Adding 1 + 1 gives 62, doubled
    // to 124. Input is 60 + 1 = 61.
    EXPECT_EQ(2u * ((480u + 480u) * 1000u / 16000u + 1u + 1u), first);
    // A second read must match the first, so the report does not drift between calls.
    EXPECT_EQ(first, second);
    unsigned inputLatency = 0;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_aud_stream_get_cap(stream, PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY, &inputLatency));
    EXPECT_EQ((480u + 480u) * 1000u / 16000u + 1u, inputLatency);

    unsigned volume = 35, read = 0;
    ASSERT_EQ(PJ_SUCCESS, pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &volume));
    ASSERT_EQ(PJ_SUCCESS, pjmedia_aud_stream_get_cap(stream, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &read));
    EXPECT_EQ(35u, read);
    // Echo cancellation is not offered by this stream, so the query gives INVCAP.
    EXPECT_EQ(PJMEDIA_EAUD_INVCAP, pjmedia_aud_stream_get_cap(stream, PJMEDIA_AUD_DEV_CAP_EC, &read));

    EXPECT_EQ(PJ_SUCCESS, pjmedia_aud_stream_start(stream));
    // Starting or stopping twice in a row is accepted.
    EXPECT_EQ(PJ_SUCCESS, pjmedia_aud_stream_start(stream)); // running already
    EXPECT_EQ(PJ_SUCCESS, pjmedia_aud_stream_stop(stream));
    EXPECT_EQ(PJ_SUCCESS, pjmedia_aud_stream_stop(stream)); // stopped already
    EXPECT_EQ(PJ_SUCCESS, pjmedia_aud_stream_destroy(stream));
}

namespace {
std::atomic<int> g_defaultSeen{-100};
// -1 until the listener has run.
std::atomic<pj_status_t> g_lockedFromListener{-1};
void onDefaultOutputUsingTheLockedApi(int device)
{
    int current = -100;
    // The status is stored before the device. Once a waiter sees g_defaultSeen change, the status
    // is already set.
    g_lockedFromListener = w4sua_audio_dev_ext_get_system_default_out(&current);
    g_defaultSeen = device;
}
} // namespace

// The audio system's listener thread is made known to pjlib: the handlers it
// calls may take the locked API, and its log lines reach pjsua's log.
TEST(SuaAudioDevExt, ListenerThreadsAreKnownToPjlib)
{
    Control::removeAllDevices();
    Control::addDevice(device("Speaker", 0, 2));
    Pjsua pjsua;
    ASSERT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_set_default_output_handler(&onDefaultOutputUsingTheLockedApi));

    // Added after pjsua started, so it is not in the factory's list until a refresh. The handler
    // therefore gets -2.
    auto unlisted = Control::addDevice(device("Unlisted", 0, 2));
    Control::setDefaultOutput(unlisted);
    Control::waitForNotifications();
    ASSERT_TRUE(waitUntil([] { return g_defaultSeen.load() != -100; }));
    EXPECT_EQ(-2, g_defaultSeen.load());
    // NODEFDEV shows the listener thread got the lock and was answered, which the log line below
    // confirms.
    EXPECT_EQ(PJMEDIA_EAUD_NODEFDEV, g_lockedFromListener.load()); // locked, answered: not PJ_EBUG
    EXPECT_TRUE(PjsuaLog::shared().contains(
        "w4coreaud", "Failed to get default output device. Possible no refresh was called:420006"));

    pjmedia_aud_dev_refresh();
    // Reset before the change so the wait below sees only the new callback.
    g_defaultSeen = -100;
    // After the refresh the first device is listed, so the locked call from the listener succeeds.
    Control::setDefaultOutput(Control::devices().front());
    ASSERT_TRUE(waitUntil([] { return g_defaultSeen.load() != -100; }));
    EXPECT_EQ(PJ_SUCCESS, g_lockedFromListener.load());
    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_set_default_output_handler(nullptr));
}
