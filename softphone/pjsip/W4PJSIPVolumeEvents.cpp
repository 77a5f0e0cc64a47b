/*
 * Carries volume and mute changes of the audio devices to the pjsip engine's callbacks.
 * installVolumeHandlers registers a capture notifier, a playback notifier, or both, per device.
 * Each notifier looks up the engine singleton and calls the matching engine method, which raises
 * the user's callback only when one is set.
 */
#include "W4PJSIPVolumeEvents.h"

#include "W4Log.h"
#include "W4PJSIPEngine.h"
#include "W4Singleton.h"
#include "W4SuaAudioDevExt.h"

namespace W4 {

namespace {

void onCaptureDeviceVolumeChanged(int deviceId, unsigned volume, bool isMuted) {
    W4_TRACE_STATIC("deviceId = " << deviceId << ", volume = " << volume << ", isMuted = " << isMuted);
    // With no engine instance, as before it is made or after it is gone, the change is dropped.
    if (const auto engine = Util::InitableSingleton<PJSIPEngine>::instance())
        engine->onCaptureDeviceVolumeChanged(deviceId, volume, isMuted);
}

void onPlaybackDeviceVolumeChanged(int deviceId, unsigned volume, bool isMuted) {
    W4_TRACE_STATIC("deviceId = " << deviceId << ", volume = " << volume << ", isMuted = " << isMuted);
    if (const auto engine = Util::InitableSingleton<PJSIPEngine>::instance())
        engine->onPlaybackDeviceVolumeChanged(deviceId, volume, isMuted);
}

} // namespace

void installVolumeHandlers(const Engine::Devices& devices) {
    for (const Engine::DeviceInfo& device : devices) {
        // A device flagged for both directions gets both notifiers.
        if (device.isCaptureDevice)
            w4sua_audio_dev_ext_unlocked_set_input_device_volume_notifier(device.deviceId, &onCaptureDeviceVolumeChanged);
        if (device.isPlaybackDevice)
            w4sua_audio_dev_ext_unlocked_set_output_device_volume_notifier(device.deviceId, &onPlaybackDeviceVolumeChanged);
    }
}

void PJSIPEngine::onCaptureDeviceVolumeChanged(DeviceId deviceId, uint32_t volume, bool isMuted) {
    W4_TRACE_ENTRY("deviceId = " << deviceId << ", volume = " << volume << ", isMuted = " << isMuted);
    // An unset callback drops the change.
    if (callbacks().onCaptureDeviceVolumeChanged)
        callbacks().onCaptureDeviceVolumeChanged(deviceId, volume, isMuted);
}

void PJSIPEngine::onPlaybackDeviceVolumeChanged(DeviceId deviceId, uint32_t volume, bool isMuted) {
    W4_TRACE_ENTRY("deviceId = " << deviceId << ", volume = " << volume << ", isMuted = " << isMuted);
    // As for capture: without a callback nothing is raised.
    if (callbacks().onPlaybackDeviceVolumeChanged)
        callbacks().onPlaybackDeviceVolumeChanged(deviceId, volume, isMuted);
}

} // namespace W4
