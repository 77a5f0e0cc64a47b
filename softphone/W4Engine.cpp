/*
 * Implements the engine's shared, non-virtual part: a start-up that hooks the device-list callback
 * to device detection, device operations for either direction, and stream printing of call, device
 * and codec records. Each device operation picks the capture or playback table of member pointers
 * and calls the matching virtual through it, so a stack only overrides the per-direction methods.
 */
#include "W4Engine.h"

#include "W4DeviceDetection.h"
#include "W4Log.h"
#include "W4Singleton.h"

namespace W4 {

// Filled in Behaviour's field order; each entry names a pure virtual, so a call through it reaches
// the stack's override.
const Engine::Behaviour Engine::capture = {&Engine::activateCaptureDevice,  &Engine::activeCaptureDevice,
                                           &Engine::isCaptureDeviceMuted,   &Engine::muteCaptureDevice,
                                           &Engine::getCaptureDeviceVolume, &Engine::setCaptureDeviceVolume};
const Engine::Behaviour Engine::playback = {&Engine::activatePlaybackDevice,  &Engine::activePlaybackDevice,
                                            &Engine::isPlaybackDeviceMuted,   &Engine::mutePlaybackDevice,
                                            &Engine::getPlaybackDeviceVolume, &Engine::setPlaybackDeviceVolume};

Engine::Engine(Callbacks callbacks) : m_callbacks(std::move(callbacks)) {
    W4_TRACE_ENTRY("");
}

Engine::~Engine() = default;

// A failed initialize leaves the engine off device detection; the listener is added only once the
// engine reports itself valid.
void Engine::init(const VariantMap& options) {
    W4_TRACE_ENTRY("");
    initialize(options);
    if (!isValid())
        return;
    Util::Singleton<DeviceDetection>::shared()->addEventListener(m_callbacks.onDevicesChanged);
}

Engine::Behaviour Engine::behaviour(DeviceType type) const {
    // Any value but Capture (0) selects playback, and the table is returned as a copy.
    return type == Capture ? capture : playback;
}

Status Engine::activateDevice(const DeviceId& device, DeviceType type) {
    // For example, activateDevice(3, Playback) ends in activatePlaybackDevice(3) of the concrete
    // engine.
    return (this->*behaviour(type).activate)(device);
}

Result<Engine::DeviceId> Engine::activeDevice(DeviceType type) {
    return (this->*behaviour(type).active)();
}

Result<bool> Engine::isDeviceMuted(const DeviceId& device, DeviceType type) const {
    return (this->*behaviour(type).isMuted)(device);
}

Status Engine::muteDevice(const DeviceId& device, DeviceType type, bool muteFlag) {
    return (this->*behaviour(type).mute)(device, muteFlag);
}

Result<uint32_t> Engine::getDeviceVolume(const DeviceId& device, DeviceType type) const {
    return (this->*behaviour(type).getVolume)(device);
}

Status Engine::setDeviceVolume(const DeviceId& device, DeviceType type, uint32_t volume) {
    return (this->*behaviour(type).setVolume)(device, volume);
}

// Prints the caller, " to " and the callee, plus ", registrar=" only when the address is not
// empty; the ids and the duration are left out.
std::ostream& operator<<(std::ostream& stream, const Engine::CallInfo& info) {
    stream << info.caller << " to " << info.callee;
    if (!info.registrarAddress.empty())
        stream << ", registrar=" << info.registrarAddress;
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const Engine::DeviceInfo& info) {
    return stream << "deviceId=" << info.deviceId << ", name='" << info.name << "'"
                  << ", isCaptureDevice=" << (info.isCaptureDevice ? 1 : 0)
                  << ", isPlaybackDevice=" << (info.isPlaybackDevice ? 1 : 0);
}

std::ostream& operator<<(std::ostream& stream, const Engine::CodecInfo& info) {
    return stream << "codec='" << info.codec << "', priority=" << info.priority;
}

} // namespace W4
