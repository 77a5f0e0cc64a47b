#pragma once

#include <cstdint>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <vector>

#include "W4Device.h"
#include "W4Engine.h"
#include "W4EnvironmentManager.h"

namespace W4 {

// The audio devices of one engine environment.
class DeviceManager : public boost::enable_shared_from_this<DeviceManager> {
public:
    DeviceManager();

    // Keeps the environment's phone manager and engine.
    void init(EnvironmentManager::Environment environment);
    // Rebuilds the devices from the engine's list and tells every phone.
    void refreshDevices();
    typedef std::vector<DevicePtr> Devices;
    typedef Devices DeviceAPIs;
    // The devices of one direction, for the phones' device lists.
    DeviceAPIs captureDevices() const;
    DeviceAPIs playbackDevices() const;

    void onVolumeChanged(Engine::DeviceId deviceId, uint32_t volume, bool isMuted, Engine::DeviceType type);

private:
    boost::shared_ptr<PhoneManager> m_phoneManager;
    boost::shared_ptr<Engine> m_engine;
};

} // namespace W4
