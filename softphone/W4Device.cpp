/*
 * Forwards every query and command about one device to its manager, which resolves the device to
 * its engine id and direction. Queries turn a failed answer into false or 0 and leave the stored
 * outcome alone. Commands keep their Status in m_last_result, which error() converts for the
 * client.
 */
#include "W4Device.h"

#include "W4DeviceManager.h"
#include "W4Log.h"

namespace W4 {

Device::Device(Type type, const std::string& description, boost::shared_ptr<DeviceManager> manager)
    : m_type(type), m_description(description), m_manager(std::move(manager)) {
    W4_TRACE_ENTRY("type = " << type << ", description = " << description << ", manager = " << m_manager.get());
}

Device::~Device() {
    W4_TRACE_ENTRY("");
    m_manager.reset();
    m_description.clear();
    m_last_result = Status();
    m_api.reset();
}

boost::shared_ptr<Device::API> Device::api() {
    W4_TRACE_ENTRY("");
    if (!m_api)
        m_api = API::create(shared_from_this());
    return m_api;
}

const boost::shared_ptr<Device::API>& Device::existingApi() const {
    return m_api;
}

Device::Type Device::type() const {
    W4_TRACE_ENTRY("m_type = " << m_type);
    return m_type;
}

std::string Device::typeName(Type type) {
    switch (type) {
    case Capture:
        return "capture";
    case Playback:
        return "playback";
    }
    // Reached for a value outside the enum, such as 2 cast from an engine type.
    return "unknown";
}

std::string Device::typeName() const {
    W4_TRACE_ENTRY("m_type = " << m_type);
    return typeName(m_type);
}

std::string Device::description() const {
    W4_TRACE_ENTRY("m_description = " << m_description);
    return m_description;
}

bool Device::valid() const {
    W4_TRACE_ENTRY("");
    // True while the manager's storage still links this device; after a refresh clears the
    // storage, a device still referenced elsewhere reports false.
    return m_manager->isDeviceValid(*this);
}

bool Device::isActive() {
    W4_TRACE_ENTRY("");
    const Result<bool> active = m_manager->isActiveDevice(*this);
    return active.status().isSuccess() && active.get();
}

bool Device::isMuted() const {
    W4_TRACE_ENTRY("");
    const Result<bool> muted = m_manager->isDeviceMuted(*this);
    return muted.status().isSuccess() && muted.get();
}

uint32_t Device::getVolume() const {
    W4_TRACE_ENTRY("");
    const Result<uint32_t> volume = m_manager->getDeviceVolume(*this);
    // A failed query also answers 0, so a 0 alone does not tell a zero volume from an error.
    return volume.status().isSuccess() ? volume.get() : 0;
}

VariantMap Device::getCapabilities() const {
    W4_TRACE_ENTRY("");
    // Each capability costs one engine query, and any other failure still reports the capability
    // as present: an unlinked capture device gets CaptureDeviceNotFound, which is not
    // UnsupportedCapability, so both values come out true.
    const bool canControlMute = m_manager->isDeviceMuted(*this).status().code() != Status::UnsupportedCapability;
    const bool canControlVolume = m_manager->getDeviceVolume(*this).status().code() != Status::UnsupportedCapability;
    return VariantMap{{"canControlMute", Variant(canControlMute)}, {"canControlVolume", Variant(canControlVolume)}};
}

bool Device::activate() {
    W4_TRACE_ENTRY("");
    // The true flag asks the manager to tell the phones of the active-device change as well.
    m_last_result = m_manager->activateDevice(*this, true);
    return m_last_result.isSuccess();
}

bool Device::mute(bool flag) {
    W4_TRACE_ENTRY("flag = " << flag);
    m_last_result = m_manager->muteDevice(*this, flag);
    return m_last_result.isSuccess();
}

bool Device::setVolume(uint32_t volume) {
    W4_TRACE_ENTRY("volume = " << volume);
    m_last_result = m_manager->setDeviceVolume(*this, volume);
    return m_last_result.isSuccess();
}

JsError Device::error() const {
    W4_TRACE_ENTRY("m_last_result = " << m_last_result);
    return m_last_result.error();
}

} // namespace W4
