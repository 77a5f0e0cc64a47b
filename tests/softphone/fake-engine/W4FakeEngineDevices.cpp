// The fake engine's audio devices.

#include "W4FakeEngine.h"

#include <sstream>

namespace W4 {
namespace Test {

namespace {

template <typename T>
std::string text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

} // namespace

void FakeEngine::refreshDevices() {
    record("refreshDevices");
}

const Engine::Devices& FakeEngine::devices() const {
    return m_devices;
}

Status FakeEngine::activateCaptureDevice(const DeviceId& device) {
    record("activateCaptureDevice " + text(device));
    return Status();
}

Status FakeEngine::activatePlaybackDevice(const DeviceId& device) {
    record("activatePlaybackDevice " + text(device));
    return Status();
}

Result<Engine::DeviceId> FakeEngine::activeCaptureDevice() {
    return Result<DeviceId>(Status(Status::CaptureDeviceNotFound));
}

Result<Engine::DeviceId> FakeEngine::activePlaybackDevice() {
    return Result<DeviceId>(Status(Status::PlaybackDeviceNotFound));
}

Result<bool> FakeEngine::isCaptureDeviceMuted(const DeviceId&) const {
    return Result<bool>(Status(Status::UnsupportedCapability));
}

Result<bool> FakeEngine::isPlaybackDeviceMuted(const DeviceId&) const {
    return Result<bool>(Status(Status::UnsupportedCapability));
}

Status FakeEngine::muteCaptureDevice(const DeviceId& device, bool muteFlag) {
    record("muteCaptureDevice " + text(device) + " " + text(muteFlag));
    return Status(Status::UnsupportedCapability);
}

Status FakeEngine::mutePlaybackDevice(const DeviceId& device, bool muteFlag) {
    record("mutePlaybackDevice " + text(device) + " " + text(muteFlag));
    return Status(Status::UnsupportedCapability);
}

Result<uint32_t> FakeEngine::getCaptureDeviceVolume(const DeviceId&) const {
    return Result<uint32_t>(Status(Status::UnsupportedCapability));
}

Result<uint32_t> FakeEngine::getPlaybackDeviceVolume(const DeviceId&) const {
    return Result<uint32_t>(Status(Status::UnsupportedCapability));
}

Status FakeEngine::setCaptureDeviceVolume(const DeviceId& device, uint32_t volume) {
    record("setCaptureDeviceVolume " + text(device) + " " + text(volume));
    return Status(Status::UnsupportedCapability);
}

Status FakeEngine::setPlaybackDeviceVolume(const DeviceId& device, uint32_t volume) {
    record("setPlaybackDeviceVolume " + text(device) + " " + text(volume));
    return Status(Status::UnsupportedCapability);
}

} // namespace Test
} // namespace W4
