/*
 * Builds Device objects from the engine's device list and carries their queries and commands to
 * the engine. refreshDevices links each Device under the pair of engine id and direction; apply
 * resolves a Device back to that pair before each engine call. Before init or after destroy there
 * is no engine, so commands answer not found; destroy also clears the storage, ending the cycle in
 * which every device holds this manager.
 */
#include "W4DeviceManager.h"

#include <boost/make_shared.hpp>

#include "W4Log.h"
#include "W4PhoneManager.h"

namespace W4 {

DeviceManager::DeviceManager() {
    W4_TRACE_ENTRY("");
}

DeviceManager::~DeviceManager() {
    W4_TRACE_ENTRY("");
    m_phoneManager.reset();
    m_engine.reset();
}

void DeviceManager::init(EnvironmentManager::Environment environment) {
    W4_TRACE_ENTRY("");
    m_engine = environment.m_engine;
    m_phoneManager = environment.m_phoneManager;
    refreshDevices();
}

void DeviceManager::refreshDevices() {
    W4_TRACE_ENTRY("");
    // Clearing first releases the storage's hold on every previous Device, so those devices stop
    // being valid even where they are still referenced.
    m_storage.clear();
    // Before init there is no engine to ask: the list stays empty.
    if (!m_engine)
        return;
    m_engine->refreshDevices();
    const Engine::Devices devices = m_engine->devices();
    for (const Engine::DeviceInfo& info : devices) {
        W4_LOG_DEBUG("Engine device: " << info);
        // A device that both records and plays, say engine id 7, yields two Devices, linked as (7,
        // Capture) and (7, Playback).
        if (info.isCaptureDevice)
            createAndStoreDevice(Device::Capture, info);
        if (info.isPlaybackDevice)
            createAndStoreDevice(Device::Playback, info);
    }
    // Phones hear of a refresh even when the engine reports no devices.
    onDevicesRefreshed();
}

void DeviceManager::destroy() {
    W4_TRACE_ENTRY("");
    m_storage.clear();
    // Engine and phone manager go too, so later commands answer not found and no phone events are
    // raised.
    m_phoneManager.reset();
    m_engine.reset();
}

void DeviceManager::createAndStoreDevice(Device::Type type, const Engine::DeviceInfo& info) {
    W4_TRACE_ENTRY("type = " << type << ", info = " << info);
    const Traits::identifier id(info.deviceId, type);
    // An identifier that is already linked keeps its Device, and a repeated report of it is
    // ignored.
    if (m_storage.find(id))
        return;
    const DevicePtr device = boost::make_shared<Device>(type, info.name, shared_from_this());
    // Stored under its own address, then linked to the identifier, so lookups work both from a
    // Device and from an engine id and direction.
    m_storage.store(device.get(), device);
    m_storage.link(*device, id);
}

DeviceManager::DeviceAPIs DeviceManager::captureDevices() const {
    W4_TRACE_ENTRY("");
    return filterDevices(Device::Capture);
}

DeviceManager::DeviceAPIs DeviceManager::playbackDevices() const {
    W4_TRACE_ENTRY("");
    return filterDevices(Device::Playback);
}

DeviceManager::Devices DeviceManager::filterDevices(Device::Type type) const {
    W4_TRACE_ENTRY("type = " << type);
    return m_storage.elements([type](const DevicePtr& device) { return device->type() == type; });
}

template <typename T>
T DeviceManager::apply(const Device& device,
                       const std::function<T(Engine::DeviceId, Engine::DeviceType, Engine&)>& operation) {
    W4_TRACE_ENTRY("device = " << &device);
    const auto id = m_storage.identifier(device);
    // T must be constructible from a Status; Status and the Result types used here both are.
    if (!id || !m_engine)
        return T(Status(device.type() == Device::Capture ? Status::CaptureDeviceNotFound
                                                          : Status::PlaybackDeviceNotFound));
    return operation(id->first, static_cast<Engine::DeviceType>(device.type()), *m_engine);
}

Result<bool> DeviceManager::isActiveDevice(const Device& device) {
    W4_TRACE_ENTRY("device = " << &device);
    return apply<Result<bool>>(device, [](Engine::DeviceId id, Engine::DeviceType type, Engine& engine) {
        // A failed query of the active device passes its status through; otherwise the answer is
        // whether the active id equals this device's.
        const Result<Engine::DeviceId> active = engine.activeDevice(type);
        if (!active.status().isSuccess())
            return Result<bool>(active.status());
        return Result<bool>(active.get() == id);
    });
}

bool DeviceManager::isDeviceValid(const Device& device) const {
    W4_TRACE_ENTRY("device = " << &device);
    return !!m_storage.identifier(device);
}

Result<bool> DeviceManager::isDeviceMuted(const Device& device) {
    W4_TRACE_ENTRY("device = " << &device);
    return apply<Result<bool>>(device, [](Engine::DeviceId id, Engine::DeviceType type, Engine& engine) {
        return engine.isDeviceMuted(id, type);
    });
}

Status DeviceManager::muteDevice(const Device& device, bool flag) {
    W4_TRACE_ENTRY("device = " << &device << ", flag = " << flag);
    return apply<Status>(device, [flag](Engine::DeviceId id, Engine::DeviceType type, Engine& engine) {
        return engine.muteDevice(id, type, flag);
    });
}

Result<uint32_t> DeviceManager::getDeviceVolume(const Device& device) {
    W4_TRACE_ENTRY("device = " << &device);
    return apply<Result<uint32_t>>(device, [](Engine::DeviceId id, Engine::DeviceType type, Engine& engine) {
        return engine.getDeviceVolume(id, type);
    });
}

Status DeviceManager::setDeviceVolume(const Device& device, uint32_t volume) {
    W4_TRACE_ENTRY("device = " << &device << ", volume = " << volume);
    return apply<Status>(device, [volume](Engine::DeviceId id, Engine::DeviceType type, Engine& engine) {
        return engine.setDeviceVolume(id, type, volume);
    });
}

Status DeviceManager::activateDevice(Device& device, bool doRaiseEvent) {
    W4_TRACE_ENTRY("device = " << &device << ", doRaiseEvent = " << doRaiseEvent);
    const std::string typeName = device.typeName();
    return apply<Status>(device, [this, &device, doRaiseEvent, typeName](Engine::DeviceId id,
                                                                        Engine::DeviceType type, Engine& engine) {
        Status result;
        // Asked again inside the lambda, so the device is resolved a second time; activation runs
        // when the device is not active or the check failed, else result keeps its
        // default-constructed Status.
        const Result<bool> active = isActiveDevice(device);
        if (!active.status().isSuccess() || !active.get())
            result = engine.activateDevice(id, type);
        // The event goes out whenever the lambda runs, whether or not activation was needed or
        // succeeded.
        if (doRaiseEvent)
            onActiveDeviceChanged(typeName);
        return result;
    });
}

void DeviceManager::onVolumeChanged(Engine::DeviceId deviceId, uint32_t volume, bool isMuted,
                                    Engine::DeviceType deviceType) {
    W4_TRACE_ENTRY("deviceId = " << deviceId << ", volume = " << volume << ", isMuted = " << isMuted
                                 << ", deviceType = " << deviceType);
    // The engine's type is cast back to Device::Type to rebuild the identifier; an unknown device
    // is ignored.
    const Device* device = m_storage.find(Traits::identifier(deviceId, static_cast<Device::Type>(deviceType)));
    if (!device)
        return;
    // existingApi does not create an object, so no event is fired for a device whose object was
    // never made.
    if (const auto& api = device->existingApi())
        api->fire_volumeChanged(volume, isMuted);
}

void DeviceManager::onDevicesRefreshed() {
    W4_TRACE_ENTRY("");
    // Empty before init and after destroy, when no phone is told.
    if (m_phoneManager)
        m_phoneManager->foreach([](API::PhonePtr phone) { phone->onDevicesRefreshed(); });
}

void DeviceManager::onActiveDeviceChanged(std::string type) {
    W4_TRACE_ENTRY("type = " << type);
    if (m_phoneManager)
        m_phoneManager->foreach([type](API::PhonePtr phone) { phone->onActiveDeviceChanged(type); });
}

} // namespace W4
