#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "W4Device.h"
#include "W4Engine.h"
#include "W4EnvironmentManager.h"
#include "W4Result.h"
#include "W4Status.h"
#include "W4Storage.h"

namespace W4 {

// The audio devices of one engine environment. Each rebuild makes a new
// device per direction of every engine device; queries and commands on a
// device go to the engine under the device's engine id and direction. All
// its work runs on the main event loop.
class DeviceManager : public boost::enable_shared_from_this<DeviceManager> {
public:
    struct Traits {
        typedef const Device* key;
        typedef Device value;
        typedef Device* pointer;
        typedef boost::shared_ptr<Device> shared;
        // The engine's device id and the direction, ordered by id first.
        typedef std::pair<Engine::DeviceId, Device::Type> identifier;
    };

    typedef std::vector<DevicePtr> Devices;
    typedef Devices DeviceAPIs;

    DeviceManager();
    ~DeviceManager();

    // Keeps the environment's engine and phone manager and builds the list.
    void init(EnvironmentManager::Environment environment);
    // Drops every device, rebuilds the list from the engine and tells every
    // phone of the environment.
    void refreshDevices();
    // Shut-down: drops every device, and with them their hold on this
    // manager, and the engine and phone manager.
    void destroy();

    // The devices of one direction, in the storage's order.
    DeviceAPIs captureDevices() const;
    DeviceAPIs playbackDevices() const;
    Devices filterDevices(Device::Type type) const;

    Status activateDevice(Device& device, bool doRaiseEvent);
    Result<bool> isActiveDevice(const Device& device);
    bool isDeviceValid(const Device& device) const;
    Result<bool> isDeviceMuted(const Device& device);
    Status muteDevice(const Device& device, bool flag);
    Result<uint32_t> getDeviceVolume(const Device& device);
    Status setDeviceVolume(const Device& device, uint32_t volume);

    // An engine's report of a changed volume or mute state: "volumeChanged"
    // on the device's object, when the device and its object exist.
    void onVolumeChanged(Engine::DeviceId deviceId, uint32_t volume, bool isMuted, Engine::DeviceType deviceType);

private:
    void createAndStoreDevice(Device::Type type, const Engine::DeviceInfo& info);
    void onDevicesRefreshed();
    void onActiveDeviceChanged(std::string type);

    // Runs operation with the device's engine id and direction and the
    // engine; a device that is not linked answers 25 (capture) or 26
    // (playback) without reaching the engine.
    template <typename T>
    T apply(const Device& device, const std::function<T(Engine::DeviceId, Engine::DeviceType, Engine&)>& operation);

    Storage<Traits> m_storage;
    boost::shared_ptr<Engine> m_engine;
    boost::shared_ptr<PhoneManager> m_phoneManager;
};

} // namespace W4
