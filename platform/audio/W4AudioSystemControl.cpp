// Adding, removing and adjusting the virtual devices.
#include "W4AudioSystemPrivate.h"

#include <algorithm>

namespace W4 {
namespace AudioSystem {
namespace Detail {
// Declared here for setVolume and setMute, which both route through it: setVolume passes
// Property::VolumeScalar with muted false, and setMute passes Property::Mute with volume 0.0f.
Status changeControl(Device& d, std::uint32_t selector, std::uint32_t scope, float volume, bool muted);
}

namespace Control {

using Detail::System;

namespace {

// Caller must hold s.mutex. The two steps are independent and each runs only while its flag is
// still set, so a second call on the same device sends no notification. Clearing alive notifies
// the device; clearing listed drops the id from s.order and notifies the system's device list. The
// device stays in s.devices, and the defaults are left for the caller's chooseDefaultsLocked.
void unlistLocked(System& s, Detail::Device& d)
{
    if (d.alive) {
        d.alive = false;
        s.notify(d.id, {Property::Alive, Scope::Global, kMainElement});
    }
    if (d.listed) {
        d.listed = false;
        // Erase-remove drops every copy of the id from the list.
        s.order.erase(std::remove(s.order.begin(), s.order.end(), d.id), s.order.end());
        s.notify(kSystemObject, {Property::DeviceList, Scope::Global, kMainElement});
    }
}

} // namespace

void removeAllDevices()
{
    System& s = System::shared();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // The loop works on a copy because unlistLocked erases from s.order, which would invalidate
    // iterators over it.
    std::vector<ObjectId> listed = s.order;
    for (ObjectId id : listed)
        unlistLocked(s, *s.devices[id]);
    // Defaults are recomputed once, after every device has left the list.
    s.chooseDefaultsLocked();
}

void reset()
{
    System& s = System::shared();
    // The recursive mutex lets removeAllDevices and addDevice lock it again on this thread, so the
    // emptying and re-adding run as one step for other lockers.
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    removeAllDevices();
    DeviceSpec spec;
    spec.name = "Virtual Audio Device";
    addDevice(spec);
}

ObjectId addDevice(const DeviceSpec& spec)
{
    System& s = System::shared();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    ObjectId id = s.addDeviceLocked(spec);
    // Every added device is listed, so the device list always changes here; defaults are then
    // picked.
    s.notify(kSystemObject, {Property::DeviceList, Scope::Global, kMainElement});
    s.chooseDefaultsLocked();
    return id;
}

Status removeDevice(ObjectId device)
{
    System& s = System::shared();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto d = s.find(device);
    // Removed devices stay findable with listed false, so removing one twice fails here with
    // kBadObject.
    if (!d || !d->listed)
        return kBadObject;
    unlistLocked(s, *d);
    s.chooseDefaultsLocked();
    return kNoError;
}

static Status setDefault(ObjectId device, bool input)
{
    System& s = System::shared();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto d = s.find(device);
    if (!d || !d->listed)
        return kBadObject;
    // A device with no channels in the asked direction cannot become that direction's default.
    if ((input ? d->spec.inputChannels : d->spec.outputChannels) == 0)
        return kIllegalOperation;
    ObjectId& current = input ? s.defaultInput : s.defaultOutput;
    // Setting the current default again changes nothing and sends no notification.
    if (current != device) {
        current = device;
        s.notify(kSystemObject,
                 {input ? Property::DefaultInput : Property::DefaultOutput, Scope::Global, kMainElement});
    }
    return kNoError;
}

Status setDefaultInput(ObjectId device) { return setDefault(device, true); }
Status setDefaultOutput(ObjectId device) { return setDefault(device, false); }

Status setVolume(ObjectId device, std::uint32_t scope, float volume)
{
    auto d = System::shared().find(device);
    if (!d)
        return kBadObject;
    // Only a missing device is caught here; every other result comes from changeControl.
    return Detail::changeControl(*d, Property::VolumeScalar, scope, volume, false);
}

Status setMute(ObjectId device, std::uint32_t scope, bool muted)
{
    auto d = System::shared().find(device);
    if (!d)
        return kBadObject;
    return Detail::changeControl(*d, Property::Mute, scope, 0.0f, muted);
}

Status setAlive(ObjectId device, bool alive)
{
    System& s = System::shared();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto d = s.find(device);
    if (!d)
        return kBadObject;
    // Only the flag changes: the device stays listed and the defaults are not moved.
    if (d->alive != alive) {
        d->alive = alive;
        s.notify(device, {Property::Alive, Scope::Global, kMainElement});
    }
    return kNoError;
}

Status setRefuseWrites(ObjectId device, bool refuse)
{
    System& s = System::shared();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto d = s.find(device);
    if (!d)
        return kBadObject;
    // Sends no notification: the flag only changes how later client writes of volume and mute turn
    // out.
    d->refuseWrites = refuse;
    return kNoError;
}

Status setSource(ObjectId device, const Source& source)
{
    System& s = System::shared();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto d = s.find(device);
    if (!d)
        return kBadObject;
    d->spec.source = source;
    // The I/O thread of each unit compares this version with its own copy on every tick and
    // reloads the source on a change, restarting the sine phase and the WAV position.
    ++d->sourceVersion;
    return kNoError;
}

Status setSink(ObjectId device, const Sink& sink)
{
    System& s = System::shared();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto d = s.find(device);
    if (!d)
        return kBadObject;
    // sinkMutex keeps the close from cutting into a write by an I/O thread. After the version
    // bump, the next rendered tick sees sinkOpenedVersion differ and opens the new WAV path.
    std::lock_guard<std::mutex> sinkLock(d->sinkMutex);
    d->spec.sink = sink;
    ++d->sinkVersion;
    d->sink.close();
    return kNoError;
}

Status setName(ObjectId device, const std::string& name)
{
    System& s = System::shared();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto d = s.find(device);
    if (!d)
        return kBadObject;
    if (d->spec.name != name) {
        d->spec.name = name;
        s.notify(device, {Property::Name, Scope::Global, kMainElement});
    }
    return kNoError;
}

std::vector<ObjectId> devices()
{
    System& s = System::shared();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // Returns a copy taken under the lock, in list order.
    return s.order;
}

Status flushSink(ObjectId device)
{
    auto d = System::shared().find(device);
    if (!d)
        return kBadObject;
    // Same lock as the I/O thread's sink writes, so the final header is not written in the middle
    // of a write.
    std::lock_guard<std::mutex> sinkLock(d->sinkMutex);
    d->sink.close();
    // A later write reopens (and so restarts) the file only if the sink is set again.
    d->sinkOpenedVersion = d->sinkVersion;
    return kNoError;
}

void waitForNotifications()
{
    System::shared().waitForNotifications();
}

} // namespace Control
} // namespace AudioSystem
} // namespace W4
