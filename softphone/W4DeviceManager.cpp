#include "W4DeviceManager.h"

#include "W4Log.h"
#include "W4PhoneManager.h"

namespace W4 {

DeviceManager::DeviceManager() {
    W4_TRACE_ENTRY("");
}

void DeviceManager::init(EnvironmentManager::Environment environment) {
    W4_TRACE_ENTRY("");
    m_phoneManager = environment.m_phoneManager;
    m_engine = environment.m_engine;
    refreshDevices();
}

void DeviceManager::refreshDevices() {
    W4_TRACE_ENTRY("");
    if (!m_engine)
        return;
    m_engine->refreshDevices();
    if (m_phoneManager)
        m_phoneManager->foreach([](API::PhonePtr phone) { phone->onDevicesRefreshed(); });
}

DeviceManager::DeviceAPIs DeviceManager::captureDevices() const {
    return DeviceAPIs();
}

DeviceManager::DeviceAPIs DeviceManager::playbackDevices() const {
    return DeviceAPIs();
}

void DeviceManager::onVolumeChanged(Engine::DeviceId deviceId, uint32_t volume, bool isMuted,
                                    Engine::DeviceType type) {
    W4_TRACE_ENTRY("deviceId = " << deviceId << ", volume = " << volume << ", isMuted = " << isMuted
                                 << ", type = " << type);
}

} // namespace W4
