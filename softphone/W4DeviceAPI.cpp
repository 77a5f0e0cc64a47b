/*
 * Exposes a device to the client as an object of type "device". create registers the object and
 * binds each property and method name to a member, and every member hands its work to onDevice.
 * onDevice locks the weak device pointer inside the work item, so whether the device still exists
 * is decided when the work runs, not when the client calls.
 */
#include "W4DeviceAPI.h"

#include "W4Log.h"
#include "W4MainLoop.h"

namespace W4 {

namespace {

// Runs a device operation on the main event loop; a device that is gone
// answers the type's default value.
template <typename R>
R onDevice(const boost::weak_ptr<Device>& weak, const std::function<R(Device&)>& operation) {
    return syncWork<R>([weak, operation]() -> R {
        if (auto device = weak.lock())
            return operation(*device);
        // R() is false, 0, an empty string or map, or a default JsError, depending on the member.
        return R();
    });
}

} // namespace

Device::API::API(const boost::shared_ptr<Device>& device) : m_device(device) {
    W4_TRACE_ENTRY("device = " << device.get());
}

Device::API::~API() {
    W4_TRACE_ENTRY("");
}

boost::shared_ptr<Device::API> Device::API::create(const boost::shared_ptr<Device>& device) {
    W4_TRACE_STATIC("device = " << device.get());
    // The constructor is private, so every object is made here and is owned by a shared pointer
    // before it registers itself.
    boost::shared_ptr<API> api(new API(device));
    api->registerSelf();
    api->registerMethods();
    return api;
}

void Device::API::registerMethods() {
    // The names are what the client sees: "type" reads typeName and "volume" reads getVolume;
    // properties are registered with a getter only.
    registerProperty("valid", &API::valid);
    registerProperty("type", &API::typeName);
    registerProperty("description", &API::description);
    registerProperty("error", &API::error);
    registerProperty("isActive", &API::isActive);
    registerProperty("isMuted", &API::isMuted);
    registerProperty("volume", &API::getVolume);
    registerProperty("capabilities", &API::getCapabilities);
    registerMethod("activate", &API::activate);
    registerMethod("mute", &API::mute);
    registerMethod("setVolume", &API::setVolume);
}

bool Device::API::valid() const {
    return onDevice<bool>(m_device, [](Device& device) { return device.valid(); });
}

std::string Device::API::typeName() const {
    return onDevice<std::string>(m_device, [](Device& device) { return device.typeName(); });
}

std::string Device::API::description() const {
    return onDevice<std::string>(m_device, [](Device& device) { return device.description(); });
}

JsError Device::API::error() const {
    return onDevice<JsError>(m_device, [](Device& device) { return device.error(); });
}

bool Device::API::isActive() const {
    return onDevice<bool>(m_device, [](Device& device) { return device.isActive(); });
}

bool Device::API::isMuted() const {
    return onDevice<bool>(m_device, [](Device& device) { return device.isMuted(); });
}

uint32_t Device::API::getVolume() const {
    return onDevice<uint32_t>(m_device, [](Device& device) { return device.getVolume(); });
}

VariantMap Device::API::getCapabilities() const {
    return onDevice<VariantMap>(m_device, [](Device& device) { return device.getCapabilities(); });
}

bool Device::API::activate() {
    return onDevice<bool>(m_device, [](Device& device) { return device.activate(); });
}

bool Device::API::mute(bool flag) {
    return onDevice<bool>(m_device, [flag](Device& device) { return device.mute(flag); });
}

bool Device::API::setVolume(unsigned int volume) {
    // The client's unsigned int reaches Device::setVolume as uint32_t; no range is checked on this
    // side.
    return onDevice<bool>(m_device, [volume](Device& device) { return device.setVolume(volume); });
}

void Device::API::fire_volumeChanged(uint32_t volume, bool muted) {
    W4_TRACE_ENTRY("volume = " << volume << ", muted = " << muted);
    // Reached from DeviceManager::onVolumeChanged, which calls it only when the device's object
    // has already been made.
    fireEvent("volumeChanged", VariantList{Variant(volume), Variant(muted)});
}

} // namespace W4
