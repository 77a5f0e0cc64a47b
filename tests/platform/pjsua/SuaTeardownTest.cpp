// The layer's teardown and its life across pjsua instances: destroy then
// initialise again, with and without the teardown before pjsua_destroy.
#include "W4ProbePort.h"
#include "W4SuaTestSupport.h"

#include <W4AudioSystemControl.h>
#include <W4SuaAudioDevFactory.h>

namespace Control = W4::AudioSystem::Control;
using W4Test::Pjsua;
using W4Test::PjsuaLog;
using W4Test::PjsuaOptions;
using W4Test::ProbePort;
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

// Opens the device, checks that the bridge's clock runs and that the
// extension's controls reach the device.
void runAudio(const std::string& name)
{
    int index = indexOf(name);
    ASSERT_GE(index, 0);
    ASSERT_EQ(PJ_SUCCESS, w4sua_advance_audio_set_snd_dev(index, index));
    ProbePort probe(16000, 500);
    w4sua_advance_audio_conf_connect(probe.slot(), 0);
    w4sua_advance_audio_conf_connect(0, probe.slot());
    unsigned start = probe.ticks();
    EXPECT_TRUE(waitUntil([&] { return probe.ticks() >= start + 20; }));
    ASSERT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_set_output_volume(index, 42));
    unsigned volume = 0;
    ASSERT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_get_output_volume(index, &volume));
    EXPECT_EQ(42u, volume);
}

} // namespace

TEST(SuaTeardown, IsSafeWithoutPjsuaUnconfiguredAndTwice)
{
    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_teardown());
    {
        PjsuaOptions options;
        options.audioExtension = false;
        options.advancePort = false;
        Pjsua pjsua(options);
        EXPECT_EQ(PJ_SUCCESS, w4sua_audio_teardown());
    }
    Control::reset();
    Pjsua pjsua;
    EXPECT_TRUE(w4sua_advance_audio_is_configure());
    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_teardown());
    EXPECT_FALSE(w4sua_advance_audio_is_configure());
    int device = 0;
    EXPECT_EQ(PJ_ECANCELLED, w4sua_audio_dev_ext_get_system_default_out(&device));
    EXPECT_EQ(PJ_SUCCESS, w4sua_audio_teardown());
}

// Destroy then initialise, twice, with audio flowing each time: once taken
// down by the teardown, once by pjsua_destroy alone (a start-up failure path).
TEST(SuaTeardown, DestroyThenInitialiseKeepsAudioFlowing)
{
    Control::removeAllDevices();
    Control::DeviceSpec spec;
    spec.name = "Desk";
    spec.inputChannels = 1;
    spec.outputChannels = 1;
    spec.rate = 16000;
    Control::addDevice(spec);
    for (bool teardown : {true, false, true, false}) {
        SCOPED_TRACE(teardown ? "with teardown" : "pjsua_destroy alone");
        PjsuaOptions options;
        options.teardown = teardown;
        {
            Pjsua pjsua(options);
            runAudio("Desk");
        }
        // Nothing of the last instance is left behind.
        unsigned volume = 0;
        EXPECT_EQ(PJ_EIGNORED, w4sua_audio_dev_ext_get_output_volume(0, &volume));
        EXPECT_EQ(nullptr, w4sua_coreaudio::factory.load());
        EXPECT_EQ(PJ_SUCCESS, w4sua_audio_teardown());
    }
}
