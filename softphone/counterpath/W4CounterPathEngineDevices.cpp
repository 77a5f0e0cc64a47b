// The counterpath engine: audio devices, the active device of each direction,
// and their volume and mute.
#include "W4CounterPathEngine.h"

#include "W4BaseEventLoop.h"
#include "W4CounterPathEngineService.h"
#include "W4CounterPathPrint.h"
#include "W4Log.h"
#include "W4Singleton.h"

namespace W4 {

// Rebuilds the device list while keeping the selection. The names of the active devices are read
// before retrieveDevices clears them, then matched again by name. Any direction still without a
// device falls back to the first listed one of its type.
void CounterPathEngine::refreshDevices() {
    W4_TRACE_ENTRY("");
    const auto capture = m_activeDevices.find(Device::Capture);
    const auto playback = m_activeDevices.find(Device::Playback);
    const std::string captureName = capture == m_activeDevices.end() ? std::string() : capture->second.name;
    const std::string playbackName = playback == m_activeDevices.end() ? std::string() : playback->second.name;
    if (!retrieveDevices().isSuccess())
        return; // the devices known so far stay
    restoreActiveDevices(captureName, playbackName);
    // These activate a device only for a direction that restoreActiveDevices did not fill.
    activeCaptureDevice();
    activePlaybackDevice();
}

Status CounterPathEngine::retrieveDevices() {
    W4_TRACE_ENTRY("");
    std::vector<CpSdk::AudioDeviceInfo> list;
    const Status status = m_service->getAudioDevices(list);
    if (!status.isSuccess()) {
        W4_LOG_ERROR("Unable to read the devices: " << status);
        return status;
    }
    // The active records are dropped along with the old list, so no record keeps an id from it.
    m_devices.clear();
    m_activeDevices.clear();
    for (const auto& device : list) {
        DeviceInfo info;
        info.deviceId = static_cast<DeviceId>(device.id);
        info.name = device.friendlyName;
        // A device counts as capture or playback only by the SDK's type. One of any other type
        // stays in the list with both flags false and is never selected.
        info.isCaptureDevice = device.deviceType == CpSdk::DeviceCapture;
        info.isPlaybackDevice = device.deviceType == CpSdk::DevicePlayback;
        m_devices.push_back(info);
    }
    return status;
}

const Engine::Devices& CounterPathEngine::devices() const {
    return m_devices;
}

// When several devices of a direction share the name, the last one listed is activated.
void CounterPathEngine::restoreActiveDevices(std::string captureDeviceName, std::string playbackDeviceName) {
    W4_TRACE_ENTRY("captureDeviceName = " << captureDeviceName << ", playbackDeviceName = " << playbackDeviceName);
    boost::optional<DeviceId> capture, playback;
    for (const auto& device : m_devices) {
        if (device.isCaptureDevice && device.name == captureDeviceName)
            capture = device.deviceId;
        if (device.isPlaybackDevice && device.name == playbackDeviceName)
            playback = device.deviceId;
    }
    if (capture)
        activateCaptureDevice(*capture);
    if (playback)
        activatePlaybackDevice(*playback);
}

// The record is updated whatever the service answers, so even a failed activation becomes the
// remembered device.
Status CounterPathEngine::activateCaptureDevice(const DeviceId& device) {
    W4_TRACE_ENTRY("device = " << device);
    const Status status = m_service->activateCaptureDevice(static_cast<uint32_t>(device));
    updateActiveDevice(device, Device::Capture);
    return status;
}

Status CounterPathEngine::activatePlaybackDevice(const DeviceId& device) {
    W4_TRACE_ENTRY("device = " << device);
    const Status status = m_service->activatePlaybackDevice(static_cast<uint32_t>(device));
    updateActiveDevice(device, Device::Playback);
    return status;
}

void CounterPathEngine::updateActiveDevice(const DeviceId& id, Device::Type type) {
    W4_TRACE_ENTRY("id = " << id << ", type = " << type);
    // operator[] creates the record on the first activation of a direction. The volume is re-read
    // right after, which also fires the volume callbacks.
    ActiveDevice& record = m_activeDevices[type];
    record.id = id;
    for (const auto& device : m_devices) {
        const bool ofType = type == Device::Capture ? device.isCaptureDevice : device.isPlaybackDevice;
        if (device.deviceId == id && ofType) {
            record.name = device.name;
            break;
        }
    }
    retrieveActiveDeviceVolumeInfo();
}

Result<Engine::DeviceId> CounterPathEngine::activeDevice(Device::Type type,
                                                          Status (CounterPathEngine::*activate)(const DeviceId&)) {
    W4_TRACE_ENTRY("type = " << type);
    Result<DeviceId> result;
    // A remembered device is returned even if its activation failed. The first device of the type
    // is activated only when there is no record.
    const auto record = m_activeDevices.find(type);
    if (record != m_activeDevices.end()) {
        result = record->second.id;
        return result;
    }
    for (const auto& device : m_devices) {
        const bool ofType = type == Device::Capture ? device.isCaptureDevice : device.isPlaybackDevice;
        if (!ofType)
            continue;
        const DeviceId id = device.deviceId;
        result = id;
        (this->*activate)(id);
        break;
    }
    return result;
}

Result<Engine::DeviceId> CounterPathEngine::activeCaptureDevice() {
    return activeDevice(Device::Capture, &CounterPathEngine::activateCaptureDevice);
}

Result<Engine::DeviceId> CounterPathEngine::activePlaybackDevice() {
    return activeDevice(Device::Playback, &CounterPathEngine::activatePlaybackDevice);
}

// ---------------------------------------------------------------- volume and mute

Status CounterPathEngine::retrieveActiveDeviceVolumeInfo() {
    W4_TRACE_ENTRY("");
    CpSdk::AudioDeviceVolumeEvent volume;
    const Status status = m_service->getActiveDevicesVolumeInfo(volume);
    // On failure the cached volumes stay as they were and no callback fires.
    if (!status.isSuccess()) {
        W4_LOG_ERROR("Unable to read the volume of the active devices: " << status);
        return status;
    }
    updateActiveDeviceVolumeInfo(volume);
    return status;
}

void CounterPathEngine::updateActiveDeviceVolumeInfo(const CpSdk::AudioDeviceVolumeEvent& volumeInfo) {
    W4_TRACE_ENTRY("volumeInfo = " << volumeInfo);
    // Only directions with an active record are updated. Each one is reported to the callbacks,
    // whether or not its values changed.
    for (auto& entry : m_activeDevices) {
        Volume volume;
        volume.level = entry.first == Device::Capture ? volumeInfo.micVolumeLevel : volumeInfo.speakerVolumeLevel;
        volume.muted = entry.first == Device::Capture ? volumeInfo.micMuted : volumeInfo.speakerMuted;
        entry.second.volume = volume;
        onVolumeChanged(entry.first, entry.second);
    }
}

void CounterPathEngine::onVolumeChanged(Device::Type type, const ActiveDevice& device) {
    W4_TRACE_ENTRY("type = " << type << ", id = " << device.id);
    if (!device.volume)
        return;
    if (type == Device::Capture)
        callbacks().onCaptureDeviceVolumeChanged(device.id, device.volume->level, device.volume->muted);
    else
        callbacks().onPlaybackDeviceVolumeChanged(device.id, device.volume->level, device.volume->muted);
}

void CounterPathEngine::onAudioDeviceVolume(CpSdk::AudioDeviceVolumeEvent event) {
    W4_TRACE_ENTRY("event = " << event);
    CounterPathEngine* engine = this; // lives until the process ends
    // The SDK's event arrives on its own loop. A copy of it goes into a task on the main loop,
    // where the engine's other state is changed.
    Util::Singleton<MainEventLoop>::shared()->asyncWork(
        [engine, event] { engine->updateActiveDeviceVolumeInfo(event); });
}

Result<bool> CounterPathEngine::isDeviceMuted(Device::Type type) const {
    // Gives false when the direction has no active record or no volume read yet.
    Result<bool> result(false);
    const auto record = m_activeDevices.find(type);
    if (record != m_activeDevices.end() && record->second.volume)
        result = record->second.volume->muted;
    return result;
}

Result<uint32_t> CounterPathEngine::getDeviceVolume(const Device::Type type) const {
    // Gives 0 when no volume has been read for the direction.
    Result<uint32_t> result(0u);
    const auto record = m_activeDevices.find(type);
    if (record != m_activeDevices.end() && record->second.volume)
        result = record->second.volume->level;
    return result;
}

// The device id is not used: these four getters answer for the active device of each direction.
Result<bool> CounterPathEngine::isCaptureDeviceMuted(const DeviceId&) const {
    return isDeviceMuted(Device::Capture);
}

Result<bool> CounterPathEngine::isPlaybackDeviceMuted(const DeviceId&) const {
    return isDeviceMuted(Device::Playback);
}

Result<uint32_t> CounterPathEngine::getCaptureDeviceVolume(const DeviceId&) const {
    return getDeviceVolume(Device::Capture);
}

Result<uint32_t> CounterPathEngine::getPlaybackDeviceVolume(const DeviceId&) const {
    return getDeviceVolume(Device::Playback);
}

// Mute and volume report the SDK's answer to the re-read that follows them:
// a failure when it never comes.
Status CounterPathEngine::muteCaptureDevice(const DeviceId& device, bool muteFlag) {
    W4_TRACE_ENTRY("device = " << device << ", muteFlag = " << muteFlag);
    // The re-read also refreshes the cached volumes and reports them for every active direction.
    const Status status = m_service->muteCaptureDevice(static_cast<uint32_t>(device), muteFlag);
    const Status reread = retrieveActiveDeviceVolumeInfo();
    return reread.isSuccess() ? status : reread;
}

Status CounterPathEngine::mutePlaybackDevice(const DeviceId& device, bool muteFlag) {
    W4_TRACE_ENTRY("device = " << device << ", muteFlag = " << muteFlag);
    const Status status = m_service->mutePlaybackDevice(static_cast<uint32_t>(device), muteFlag);
    const Status reread = retrieveActiveDeviceVolumeInfo();
    return reread.isSuccess() ? status : reread;
}

Status CounterPathEngine::setCaptureDeviceVolume(const DeviceId& device, uint32_t volume) {
    W4_TRACE_ENTRY("device = " << device << ", volume = " << volume);
    // As with mute, the service's own status is returned only when the re-read succeeds.
    const Status status = m_service->setCaptureDeviceVolume(static_cast<uint32_t>(device), volume);
    const Status reread = retrieveActiveDeviceVolumeInfo();
    return reread.isSuccess() ? status : reread;
}

Status CounterPathEngine::setPlaybackDeviceVolume(const DeviceId& device, uint32_t volume) {
    W4_TRACE_ENTRY("device = " << device << ", volume = " << volume);
    const Status status = m_service->setPlaybackDeviceVolume(static_cast<uint32_t>(device), volume);
    const Status reread = retrieveActiveDeviceVolumeInfo();
    return reread.isSuccess() ? status : reread;
}

} // namespace W4
