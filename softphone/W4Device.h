#pragma once

#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "W4BaseAPI.h"
#include "W4EntityBase.h"

namespace W4 {

class DeviceManager;

// One audio device of an engine in one direction.
class Device : public EntityBase<Device> {
public:
    enum Type : uint32_t { Capture = 0, Playback = 1 };

    // The device's client-facing object, of type "device".
    class API : public BaseAPI {
    public:
        std::string apiType() const override { return "device"; }
    };

    Device(Type type, const std::string& description, boost::shared_ptr<DeviceManager> manager);

    // The client-facing object, made on first use and kept.
    boost::shared_ptr<API> api();

private:
    Type m_type;
    std::string m_description;
    boost::weak_ptr<DeviceManager> m_manager;
    boost::shared_ptr<API> m_api;
};

typedef boost::shared_ptr<Device> DevicePtr;

} // namespace W4
