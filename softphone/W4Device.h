#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "W4EntityBase.h"
#include "W4Status.h"
#include "W4Variant.h"

namespace W4 {

class DeviceManager;

// One audio device of an engine environment in one direction. It keeps only
// what never changes (direction and name) and the outcome of its last
// command; every question about its state and every command goes through its
// manager to the engine. The manager's storage owns it; it owns its manager
// and, once asked for, its client-facing object.
class Device : public EntityBase<Device> {
public:
    // The values of Engine::DeviceType; a device's type reaches the engine
    // unchanged.
    enum Type : uint32_t { Capture = 0, Playback = 1 };

    // The client-facing object, of type "device" (W4DeviceAPI.h).
    class API;

    Device(Type type, const std::string& description, boost::shared_ptr<DeviceManager> manager);
    virtual ~Device();

    // The client-facing object, made on first use and kept. Raises
    // boost::bad_weak_ptr when no shared pointer owns the device.
    boost::shared_ptr<API> api();
    // The client-facing object when it has been made, else empty.
    const boost::shared_ptr<API>& existingApi() const;

    Type type() const;
    // "capture", "playback" or "unknown".
    std::string typeName() const;
    static std::string typeName(Type type);
    std::string description() const;

    // Queries; they never change the last command's outcome.
    bool valid() const;
    bool isActive();
    bool isMuted() const;
    uint32_t getVolume() const;
    // {"canControlMute": bool, "canControlVolume": bool}; a capability is
    // denied only when the engine answers "Unsupported capability".
    VariantMap getCapabilities() const;

    // Commands; each keeps its outcome for error().
    bool activate();
    bool mute(bool flag);
    bool setVolume(uint32_t volume);

    // The client form of the last command's outcome; empty on success.
    JsError error() const;

private:
    boost::shared_ptr<API> m_api;
    Status m_last_result;
    Type m_type;
    std::string m_description;
    boost::shared_ptr<DeviceManager> m_manager;
};

typedef boost::shared_ptr<Device> DevicePtr;

} // namespace W4

// Users of Device::api() get the complete client-facing class.
#include "W4DeviceAPI.h"
