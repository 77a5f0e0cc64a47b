#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "W4BaseAPI.h"
#include "W4Device.h"

namespace W4 {

// The client-facing object of one device. It holds the device weakly; every
// read and call runs on the main event loop and, once the device is gone,
// answers the default value.
class Device::API : public BaseAPI {
public:
    // Makes the object for a device, registers it and its properties and
    // methods.
    static boost::shared_ptr<API> create(const boost::shared_ptr<Device>& device);
    ~API() override;

    std::string apiType() const override { return "device"; }

    bool valid() const;
    std::string typeName() const;
    std::string description() const;
    JsError error() const;
    bool isActive() const;
    bool isMuted() const;
    uint32_t getVolume() const;
    VariantMap getCapabilities() const;

    bool activate();
    bool mute(bool flag);
    bool setVolume(unsigned int volume);

    // "volumeChanged" with [volume, muted]; runs on the main event loop.
    void fire_volumeChanged(uint32_t volume, bool muted);

private:
    explicit API(const boost::shared_ptr<Device>& device);
    void registerMethods();

    boost::weak_ptr<Device> m_device;
};

} // namespace W4
