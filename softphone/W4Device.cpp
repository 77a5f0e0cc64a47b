#include "W4Device.h"

#include <boost/make_shared.hpp>

namespace W4 {

Device::Device(Type type, const std::string& description, boost::shared_ptr<DeviceManager> manager)
    : m_type(type), m_description(description), m_manager(manager) {}

boost::shared_ptr<Device::API> Device::api() {
    if (!m_api) {
        m_api = boost::make_shared<API>();
        m_api->registerSelf();
    }
    return m_api;
}

} // namespace W4
