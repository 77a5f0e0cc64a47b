// The fake engine's audio devices: a "system" device list that control
// commands set, per-device volume and mute state, and the reports a real
// stack would raise on its own threads.
//
// Control commands:
//   devices [ID:NAME:DIRECTIONS[:FLAGS]]...  the list the next refresh reads;
//       DIRECTIONS is "c", "p", "cp" or "-", FLAGS a comma-separated set of
//       "nomute", "novolume" and "noactivate" (names hold no blanks)
//   devicesChanged                           raises the devices-changed report
//   volume capture|playback ID VOLUME MUTED  raises a volume report

#include "W4FakeEngine.h"
#include "W4FakeEngineControl.h"

#include <sstream>
#include <stdexcept>
#include <vector>

#include "W4Singleton.h"

namespace W4 {
namespace Test {

namespace {

// Keeps empty parts between separators, so "1::c" gives {"1", "", "c"}. A trailing separator adds
// no part.
std::vector<std::string> split(const std::string& textValue, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(textValue);
    for (std::string part; std::getline(in, part, separator);)
        parts.push_back(part);
    return parts;
}

Engine::DeviceType direction(const std::string& word) {
    if (word == "capture")
        return Engine::Capture;
    if (word == "playback")
        return Engine::Playback;
    // Only the exact words "capture" and "playback" are accepted; anything else becomes an error
    // reply.
    throw std::runtime_error("unknown direction " + word);
}

// Builds a whole new list: "3:Mic:c:nomute" gives device 3, named "Mic", capture only and unable
// to mute. DIRECTIONS is searched for 'c' and 'p', so "-" gives a device with neither direction.
// Every device gets a traits entry with all abilities on unless a flag turns one off. With no
// device words, the list is empty.
std::string devicesCommand(const std::vector<std::string>& words) {
    Engine::Devices devices;
    std::map<Engine::DeviceId, FakeEngine::DeviceTraits> traits;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::vector<std::string> parts = split(words[i], ':');
        if (parts.size() < 3)
            throw std::runtime_error("bad device " + words[i]);
        Engine::DeviceInfo info;
        info.deviceId = std::stoi(parts[0]);
        info.name = parts[1];
        info.isCaptureDevice = parts[2].find('c') != std::string::npos;
        info.isPlaybackDevice = parts[2].find('p') != std::string::npos;
        FakeEngine::DeviceTraits& deviceTraits = traits[info.deviceId];
        if (parts.size() > 3)
            for (const std::string& flag : split(parts[3], ',')) {
                if (flag == "nomute")
                    deviceTraits.canMute = false;
                else if (flag == "novolume")
                    deviceTraits.canSetVolume = false;
                else if (flag == "noactivate")
                    deviceTraits.canActivate = false;
                else
                    throw std::runtime_error("unknown flag " + flag);
            }
        devices.push_back(info);
    }
    // Only the system list changes; devices() shows it after the next refreshDevices.
    engine()->setSystemDevices(devices, traits);
    return "ok";
}

std::string devicesChangedCommand(const std::vector<std::string>&) {
    // Raises the report without refreshing the engine's list; the list changes only when the
    // service then calls refreshDevices.
    engine()->callbacks().onDevicesChanged();
    return "ok";
}

std::string volumeCommand(const std::vector<std::string>& words) {
    if (words.size() != 5)
        throw std::runtime_error("usage: volume capture|playback ID VOLUME MUTED");
    const Engine::DeviceType type = direction(words[1]);
    const Engine::DeviceId id = std::stoi(words[2]);
    const uint32_t volume = static_cast<uint32_t>(std::stoul(words[3]));
    // MUTED is true only for "1" or "true". The report leaves the stored volume and mute state as
    // they were.
    const bool muted = words[4] == "1" || words[4] == "true";
    const auto instance = engine();
    if (type == Engine::Capture)
        instance->callbacks().onCaptureDeviceVolumeChanged(id, volume, muted);
    else
        instance->callbacks().onPlaybackDeviceVolumeChanged(id, volume, muted);
    return "ok";
}

const bool commandsAdded = [] {
    FakeEngineControl::addCommand("devices", devicesCommand);
    FakeEngineControl::addCommand("devicesChanged", devicesChangedCommand);
    FakeEngineControl::addCommand("volume", volumeCommand);
    return true;
}();

} // namespace

void FakeEngine::setSystemDevices(const Devices& devices, const std::map<DeviceId, DeviceTraits>& traits) {
    (void)commandsAdded;
    // Replaces the list and all traits together under the device mutex, so traits of devices that
    // are no longer named are dropped.
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    m_systemDevices = devices;
    m_deviceTraits = traits;
}

void FakeEngine::refreshDevices() {
    record("refreshDevices");
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    // Copies the system list under the lock. This is the only place where a devices command
    // reaches devices().
    m_devices = m_systemDevices;
}

const Engine::Devices& FakeEngine::devices() const {
    return m_devices;
}

// Checks the last refreshed list, not the system list. Callers already hold m_devicesMutex.
bool FakeEngine::listed(const DeviceId& device) const {
    for (const DeviceInfo& info : m_devices)
        if (info.deviceId == device)
            return true;
    return false;
}

Status FakeEngine::activate(const DeviceId& device, DeviceType type) {
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    // A listed device with no traits entry gets default traits here through operator[], and those
    // allow activation.
    if (!listed(device) || !m_deviceTraits[device].canActivate)
        return Status(Status::UnableToSetAudioDevice, "device " + text(device) + " cannot be activated");
    // Each direction holds one active device. Activating replaces that direction's previous
    // device, and one device may be active in both directions.
    m_activeDevices[type] = device;
    return Status();
}

Result<Engine::DeviceId> FakeEngine::active(DeviceType type) const {
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    const auto found = m_activeDevices.find(type);
    // Before any activation in that direction, the result is CaptureDeviceNotFound or
    // PlaybackDeviceNotFound.
    if (found == m_activeDevices.end())
        return Result<DeviceId>(Status(type == Capture ? Status::CaptureDeviceNotFound : Status::PlaybackDeviceNotFound));
    return Result<DeviceId>(found->second);
}

Result<bool> FakeEngine::muted(const DeviceId& device, DeviceType type) const {
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    // Does not require the device to be listed. An unknown device, or one never muted, reads
    // unmuted; only a traits entry with canMute off refuses.
    const auto traits = m_deviceTraits.find(device);
    if (traits != m_deviceTraits.end() && !traits->second.canMute)
        return Result<bool>(Status(Status::UnsupportedCapability));
    const auto state = m_deviceStates.find({device, type});
    return Result<bool>(state != m_deviceStates.end() && state->second.muted);
}

Status FakeEngine::setMuted(const DeviceId& device, DeviceType type, bool muteFlag) {
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    // Listing is checked before traits, so an unlisted device gets UnableToMuteDevice even if it
    // cannot mute.
    if (!listed(device))
        return Status(Status::UnableToMuteDevice);
    if (!m_deviceTraits[device].canMute)
        return Status(Status::UnsupportedCapability);
    // State is kept per device and direction, so muting capture leaves playback as it was.
    m_deviceStates[{device, type}].muted = muteFlag;
    return Status();
}

Result<uint32_t> FakeEngine::volume(const DeviceId& device, DeviceType type) const {
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    const auto traits = m_deviceTraits.find(device);
    if (traits != m_deviceTraits.end() && !traits->second.canSetVolume)
        return Result<uint32_t>(Status(Status::UnsupportedCapability));
    const auto state = m_deviceStates.find({device, type});
    // A volume that was never set reads as the DeviceState default, 50. Like muted, this does not
    // check listing.
    return Result<uint32_t>(state != m_deviceStates.end() ? state->second.volume : DeviceState().volume);
}

Status FakeEngine::setVolume(const DeviceId& device, DeviceType type, uint32_t volume) {
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    if (!listed(device))
        return Status(Status::UnableToSetVolume);
    if (!m_deviceTraits[device].canSetVolume)
        return Status(Status::UnsupportedCapability);
    // The volume is stored without a range check.
    m_deviceStates[{device, type}].volume = volume;
    return Status();
}

Status FakeEngine::activateCaptureDevice(const DeviceId& device) {
    // The setters below write a record line before delegating; the getters write none.
    record("activateCaptureDevice " + text(device));
    return activate(device, Capture);
}

Status FakeEngine::activatePlaybackDevice(const DeviceId& device) {
    record("activatePlaybackDevice " + text(device));
    return activate(device, Playback);
}

Result<Engine::DeviceId> FakeEngine::activeCaptureDevice() {
    return active(Capture);
}

Result<Engine::DeviceId> FakeEngine::activePlaybackDevice() {
    return active(Playback);
}

Result<bool> FakeEngine::isCaptureDeviceMuted(const DeviceId& device) const {
    return muted(device, Capture);
}

Result<bool> FakeEngine::isPlaybackDeviceMuted(const DeviceId& device) const {
    return muted(device, Playback);
}

Status FakeEngine::muteCaptureDevice(const DeviceId& device, bool muteFlag) {
    record("muteCaptureDevice " + text(device) + " " + text(muteFlag));
    return setMuted(device, Capture, muteFlag);
}

Status FakeEngine::mutePlaybackDevice(const DeviceId& device, bool muteFlag) {
    record("mutePlaybackDevice " + text(device) + " " + text(muteFlag));
    return setMuted(device, Playback, muteFlag);
}

Result<uint32_t> FakeEngine::getCaptureDeviceVolume(const DeviceId& device) const {
    return volume(device, Capture);
}

Result<uint32_t> FakeEngine::getPlaybackDeviceVolume(const DeviceId& device) const {
    return volume(device, Playback);
}

Status FakeEngine::setCaptureDeviceVolume(const DeviceId& device, uint32_t volume) {
    record("setCaptureDeviceVolume " + text(device) + " " + text(volume));
    return setVolume(device, Capture, volume);
}

Status FakeEngine::setPlaybackDeviceVolume(const DeviceId& device, uint32_t volume) {
    record("setPlaybackDeviceVolume " + text(device) + " " + text(volume));
    return setVolume(device, Playback, volume);
}

} // namespace Test
} // namespace W4
