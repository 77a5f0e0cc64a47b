// Objects, properties and listeners of the audio system.
#include "W4AudioSystemPrivate.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace W4 {
namespace AudioSystem {
namespace Detail {

namespace {

// Every field except the name keeps DeviceSpec's defaults.
Control::DeviceSpec defaultDeviceSpec()
{
    Control::DeviceSpec spec;
    spec.name = "Virtual Audio Device";
    return spec;
}

} // namespace

// The lambda runs once, under C++ static-initialisation rules. A control command that arrives
// while it is still running blocks in shared() until the system exists.
System& System::shared()
{
    // Never destroyed: listeners and I/O threads may still run at exit.
    static System* system = [] {
        auto* s = new System();
        startControlSocketIfConfigured();
        return s;
    }();
    return *system;
}

// The built-in device and the first defaults are set before the notifier starts. Their
// notifications wait in the queue until run() begins.
System::System()
{
    addDeviceLocked(defaultDeviceSpec());
    chooseDefaultsLocked();
    m_notifier = std::thread([this] { run(); });
    // The id is recorded before detach, because a detached std::thread reports a default id.
    m_notifierId = m_notifier.get_id();
    m_notifier.detach();
}

// Returns a shared_ptr, so the device stays usable after the lock is released even if it is
// removed. An unknown id gives null.
DevicePtr System::find(ObjectId id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto it = devices.find(id);
    return it == devices.end() ? DevicePtr() : it->second;
}

// Ids come from an increasing counter and are not reused here. order keeps insertion order, which
// is the DeviceList order and the fallback order for defaults.
ObjectId System::addDeviceLocked(const Control::DeviceSpec& spec)
{
    auto device = std::make_shared<Device>();
    device->id = nextId++;
    device->spec = spec;
    devices[device->id] = device;
    order.push_back(device->id);
    return device->id;
}

// A current default is kept while it exists and is listed. Otherwise the first device in order
// with channels in that direction is chosen, or kUnknownObject if there is none. A notification
// goes out only when the choice changes.
void System::chooseDefaultsLocked()
{
    auto pick = [this](ObjectId current, bool input) {
        if (current != kUnknownObject) {
            auto it = devices.find(current);
            if (it != devices.end() && it->second->listed)
                return current;
        }
        for (ObjectId id : order) {
            const auto& spec = devices[id]->spec;
            if ((input ? spec.inputChannels : spec.outputChannels) > 0)
                return id;
        }
        return kUnknownObject;
    };
    ObjectId in = pick(defaultInput, true);
    ObjectId out = pick(defaultOutput, false);
    if (in != defaultInput) {
        defaultInput = in;
        notify(kSystemObject, {Property::DefaultInput, Scope::Global, kMainElement});
    }
    if (out != defaultOutput) {
        defaultOutput = out;
        notify(kSystemObject, {Property::DefaultOutput, Scope::Global, kMainElement});
    }
}

// Wildcards count on either side: "****" for the selector, Scope::Any and kAnyElement. A listener
// on {Mute, Any, main} therefore matches a change to {Mute, Output, main}.
bool addressMatches(const PropertyAddress& listener, const PropertyAddress& changed)
{
    const std::uint32_t anySelector = code("****");
    bool selector = listener.selector == changed.selector || listener.selector == anySelector ||
                    changed.selector == anySelector;
    bool scope = listener.scope == changed.scope || listener.scope == Scope::Any || changed.scope == Scope::Any;
    bool element = listener.element == changed.element || listener.element == kAnyElement ||
                   changed.element == kAnyElement;
    return selector && scope && element;
}

// Only queues the notification; listeners run later on the notifier thread, so callers holding the
// system mutex never call into client code. Each notification takes the next serial number.
void System::notify(ObjectId object, const PropertyAddress& address)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.push_back({++m_enqueued, object, address});
    m_queueCv.notify_all();
}

// Waits until every notification queued before the call has been delivered. This works because
// run() delivers them strictly in queue order. On the notifier thread it returns at once, since
// waiting there would never end.
void System::waitForNotifications()
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    if (std::this_thread::get_id() == m_notifierId)
        return;
    std::uint64_t target = m_enqueued;
    m_queueCv.wait(lock, [&] { return m_delivered >= target; });
}

// Duplicates are compared field by field and byte by byte; re-adding one returns kNoError without
// a second entry. The token identifies the listener while run() has the mutex released.
Status System::addListener(ObjectId object, const PropertyAddress& address, ListenerProc proc, void* clientData)
{
    if (!proc)
        return kInvalidParameter;
    std::lock_guard<std::mutex> lock(m_queueMutex);
    for (const auto& l : m_listeners) {
        if (l.object == object && l.proc == proc && l.clientData == clientData &&
            std::memcmp(&l.address, &address, sizeof(address)) == 0)
            return kNoError;
    }
    m_listeners.push_back({m_nextToken++, object, address, proc, clientData});
    return kNoError;
}

// Returns kIllegalOperation when no listener matches exactly.
Status System::removeListener(ObjectId object, const PropertyAddress& address, ListenerProc proc, void* clientData)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    auto it = std::find_if(m_listeners.begin(), m_listeners.end(), [&](const Listener& l) {
        return l.object == object && l.proc == proc && l.clientData == clientData &&
               std::memcmp(&l.address, &address, sizeof(address)) == 0;
    });
    if (it == m_listeners.end())
        return kIllegalOperation;
    std::uint64_t token = it->token;
    m_listeners.erase(it);
    // A call of this listener in progress on the notification thread ends
    // before the removal returns (unless the removal comes from that call).
    if (std::this_thread::get_id() != m_notifierId)
        m_queueCv.wait(lock, [&] { return m_calling != token; });
    return kNoError;
}

// Holds the queue mutex except while a listener runs. Matching tokens are collected first, so
// listeners added during this dispatch are not called for this notification, and those removed
// meanwhile are skipped.
void System::run()
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    for (;;) {
        m_queueCv.wait(lock, [this] { return !m_queue.empty(); });
        Notification n = m_queue.front();
        m_queue.pop_front();
        std::vector<std::uint64_t> tokens;
        for (const auto& l : m_listeners) {
            if (l.object == n.object && addressMatches(l.address, n.address))
                tokens.push_back(l.token);
        }
        for (std::uint64_t token : tokens) {
            auto it = std::find_if(m_listeners.begin(), m_listeners.end(),
                                   [&](const Listener& l) { return l.token == token; });
            if (it == m_listeners.end())
                continue; // removed by an earlier call
            // The entry is copied because m_listeners may change while the lock is released.
            Listener l = *it;
            m_calling = token;
            lock.unlock();
            // Each call receives exactly one address: the one that changed, not the listener's
            // possibly wildcarded one.
            l.proc(n.object, 1, &n.address, l.clientData);
            lock.lock();
            m_calling = 0;
            // Wakes any removeListener waiting for this call to finish.
            m_queueCv.notify_all();
        }
        // Marks the notification delivered, waking waitForNotifications.
        m_delivered = n.serial;
        m_queueCv.notify_all();
    }
}

} // namespace Detail

using Detail::System;

namespace {

// Copies exactly size bytes and reports them in *ioSize. A buffer of 8 for a 4-byte value yields
// *ioSize 4, while a smaller buffer fails without writing anything.
Status copyOut(const void* value, std::uint32_t size, std::uint32_t* ioSize, void* data)
{
    if (!ioSize || !data)
        return kInvalidParameter;
    if (*ioSize < size)
        return kBadPropertySize;
    std::memcpy(data, value, size);
    *ioSize = size;
    return kNoError;
}

bool directional(std::uint32_t scope)
{
    return scope == Scope::Input || scope == Scope::Output;
}

// Any scope other than Input selects the output controls, so callers first check the scope through
// hasChannels.
const Control::Controls& controlsOf(const Detail::Device& d, std::uint32_t scope)
{
    return scope == Scope::Input ? d.spec.inputControls : d.spec.outputControls;
}

// Controls exist only in a direction the device has channels for.
bool hasChannels(const Detail::Device& d, std::uint32_t scope)
{
    return (scope == Scope::Input && d.spec.inputChannels > 0) || (scope == Scope::Output && d.spec.outputChannels > 0);
}

// Size of a device property, or 0 when the device lacks it.
std::uint32_t deviceProperty(const Detail::Device& d, const PropertyAddress& a)
{
    // The size doubles as the existence test: 0 means the property is absent. StreamConfiguration
    // with no channels still gives bufferListSize(0), a nonzero size, so it exists with an empty
    // list. Name counts its terminator.
    switch (a.selector) {
    case Property::Name:
        return std::uint32_t(d.spec.name.size() + 1);
    case Property::StreamConfiguration: {
        if (!directional(a.scope))
            return 0;
        std::uint32_t ch = a.scope == Scope::Input ? d.spec.inputChannels : d.spec.outputChannels;
        return bufferListSize(ch ? 1 : 0);
    }
    case Property::NominalRate:
        return d.spec.rateReadable ? sizeof(double) : 0;
    case Property::MasterVolume:
    case Property::VolumeScalar:
        return hasChannels(d, a.scope) && controlsOf(d, a.scope).volume ? sizeof(float) : 0;
    case Property::Mute:
        return hasChannels(d, a.scope) && controlsOf(d, a.scope).mute ? sizeof(std::uint32_t) : 0;
    case Property::Alive:
    case Property::Latency:
    case Property::BufferFrameSize:
        return sizeof(std::uint32_t);
    default:
        return 0;
    }
}

// ~0u marks an unknown property, because a valid DeviceList can be 0 bytes when there are no
// devices.
std::uint32_t systemProperty(const System& s, const PropertyAddress& a)
{
    switch (a.selector) {
    case Property::DeviceList:
        return std::uint32_t(s.order.size() * sizeof(ObjectId));
    case Property::DefaultInput:
    case Property::DefaultOutput:
        return sizeof(ObjectId);
    default:
        return ~0u;
    }
}

} // namespace

// Existence is judged solely by whether a size can be obtained.
bool hasProperty(ObjectId object, const PropertyAddress& address)
{
    std::uint32_t size = 0;
    return getPropertySize(object, address, &size) == kNoError;
}

// The recursive mutex lets find() lock again while this lock is held.
Status getPropertySize(ObjectId object, const PropertyAddress& address, std::uint32_t* size)
{
    if (!size)
        return kInvalidParameter;
    System& s = System::shared();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (object == kSystemObject) {
        std::uint32_t n = systemProperty(s, address);
        if (n == ~0u)
            return kUnknownProperty;
        *size = n;
        return kNoError;
    }
    auto d = s.find(object);
    if (!d)
        return kBadObject;
    std::uint32_t n = deviceProperty(*d, address);
    if (!n)
        return kUnknownProperty;
    *size = n;
    return kNoError;
}

// Device reads are first screened by deviceProperty. Mute on a device without a mute control, for
// example, gives kUnknownProperty.
Status getProperty(ObjectId object, const PropertyAddress& a, std::uint32_t* ioSize, void* data)
{
    System& s = System::shared();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (object == kSystemObject) {
        switch (a.selector) {
        case Property::DeviceList: {
            if (!ioSize || !data)
                return kInvalidParameter;
            // Copies as many whole ids as fit, without an error: a 10-byte buffer takes two 4-byte
            // ids and reports 8.
            std::uint32_t n = std::min<std::uint32_t>(*ioSize / sizeof(ObjectId), std::uint32_t(s.order.size()));
            std::memcpy(data, s.order.data(), n * sizeof(ObjectId));
            *ioSize = n * sizeof(ObjectId);
            return kNoError;
        }
        case Property::DefaultInput:
            return copyOut(&s.defaultInput, sizeof(ObjectId), ioSize, data);
        case Property::DefaultOutput:
            return copyOut(&s.defaultOutput, sizeof(ObjectId), ioSize, data);
        default:
            return kUnknownProperty;
        }
    }
    auto d = s.find(object);
    if (!d)
        return kBadObject;
    if (!deviceProperty(*d, a))
        return kUnknownProperty;
    switch (a.selector) {
    case Property::Name: {
        if (!ioSize || !data || *ioSize == 0)
            return kInvalidParameter;
        // The name is truncated to fit its terminator. A 4-byte buffer for "Virtual Audio Device"
        // receives "Vir" and *ioSize 4.
        std::uint32_t n = std::min<std::uint32_t>(*ioSize - 1, std::uint32_t(d->spec.name.size()));
        std::memcpy(data, d->spec.name.data(), n);
        static_cast<char*>(data)[n] = '\0';
        *ioSize = n + 1;
        return kNoError;
    }
    case Property::StreamConfiguration: {
        // The scope is Input or Output here, because deviceProperty has already refused other
        // scopes.
        std::uint32_t ch = a.scope == Scope::Input ? d->spec.inputChannels : d->spec.outputChannels;
        std::uint32_t size = bufferListSize(ch ? 1 : 0);
        if (!ioSize || !data)
            return kInvalidParameter;
        if (*ioSize < size)
            return kBadPropertySize;
        auto* list = static_cast<BufferList*>(data);
        // A present buffer carries only the channel count; byteSize is 0 and data is null.
        list->count = ch ? 1 : 0;
        if (ch)
            list->buffers[0] = {ch, 0, nullptr};
        *ioSize = size;
        return kNoError;
    }
    case Property::NominalRate:
        return copyOut(&d->spec.rate, sizeof(double), ioSize, data);
    case Property::MasterVolume:
    case Property::VolumeScalar: {
        float v = a.scope == Scope::Input ? d->spec.inputVolume : d->spec.outputVolume;
        return copyOut(&v, sizeof(v), ioSize, data);
    }
    case Property::Mute: {
        std::uint32_t v = (a.scope == Scope::Input ? d->spec.inputMuted : d->spec.outputMuted) ? 1 : 0;
        return copyOut(&v, sizeof(v), ioSize, data);
    }
    case Property::Alive: {
        std::uint32_t v = d->alive ? 1 : 0;
        return copyOut(&v, sizeof(v), ioSize, data);
    }
    case Property::Latency:
        return copyOut(&d->spec.latencyFrames, sizeof(std::uint32_t), ioSize, data);
    case Property::BufferFrameSize: {
        std::uint32_t v = d->bufferFrames();
        return copyOut(&v, sizeof(v), ioSize, data);
    }
    default:
        return kUnknownProperty;
    }
}

// Sums the channels across the list's buffers and returns 0 on any failure.
std::uint32_t channelCount(ObjectId device, std::uint32_t scope)
{
    const PropertyAddress address = {Property::StreamConfiguration, scope, kMainElement};
    std::uint32_t size = 0;
    if (getPropertySize(device, address, &size) != kNoError || size == 0)
        return 0;
    std::vector<unsigned char> scratch(size);
    if (getProperty(device, address, &size, scratch.data()) != kNoError)
        return 0;
    const auto* list = reinterpret_cast<const BufferList*>(scratch.data());
    std::uint32_t channels = 0;
    for (std::uint32_t i = 0; i < list->count; ++i)
        channels += list->buffers[i].channels;
    return channels;
}

// No devices and a failed read both give an empty vector.
std::vector<ObjectId> deviceList()
{
    const PropertyAddress address = {Property::DeviceList, Scope::Global, kMainElement};
    std::uint32_t size = 0;
    if (getPropertySize(kSystemObject, address, &size) != kNoError || size < sizeof(ObjectId))
        return {};
    std::vector<ObjectId> ids(size / sizeof(ObjectId));
    if (getProperty(kSystemObject, address, &size, ids.data()) != kNoError)
        return {};
    // The list can change between the two calls, so it is trimmed to what getProperty actually
    // reported.
    ids.resize(size / sizeof(ObjectId));
    return ids;
}

std::string deviceName(ObjectId device)
{
    const PropertyAddress address = {Property::Name, Scope::Global, kMainElement};
    std::uint32_t size = 0;
    if (getPropertySize(device, address, &size) != kNoError || size == 0)
        return std::string();
    // Allocates one byte beyond the reported size; the resulting string stops at the first NUL.
    std::vector<char> text(size + 1, '\0');
    if (getProperty(device, address, &size, text.data()) != kNoError)
        return std::string();
    return std::string(text.data());
}

// Unlike the other helpers, this one skips the size query and reads straight into an ObjectId.
ObjectId defaultDevice(bool capture)
{
    ObjectId id = kUnknownObject;
    const PropertyAddress address = {capture ? Property::DefaultInput : Property::DefaultOutput, Scope::Global,
                                     kMainElement};
    std::uint32_t size = sizeof id;
    if (getProperty(kSystemObject, address, &size, &id) != kNoError)
        return kUnknownObject;
    return id;
}

namespace Detail {

// Changes a device's volume or mute and notifies when the value changed.
Status changeControl(Device& d, std::uint32_t selector, std::uint32_t scope, float volume, bool muted)
{
    // The system mutex guards the spec fields read and changed below.
    System& s = System::shared();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (!hasChannels(d, scope))
        return kUnsupported;
    const auto& controls = controlsOf(d, scope);
    if (selector == Property::Mute) {
        if (!controls.mute)
            return kUnsupported;
        // For mute, the volume argument is ignored.
        bool& current = scope == Scope::Input ? d.spec.inputMuted : d.spec.outputMuted;
        if (current != muted) {
            current = muted;
            s.notify(d.id, {Property::Mute, scope, kMainElement});
        }
        return kNoError;
    }
    if (!controls.volume)
        return kUnsupported;
    // Out-of-range volumes are clamped, e.g. 1.5 becomes 1.0 and −0.2 becomes 0.
    volume = std::clamp(volume, 0.0f, 1.0f);
    float& current = scope == Scope::Input ? d.spec.inputVolume : d.spec.outputVolume;
    // MasterVolume and VolumeScalar share one value, so a change notifies both; an unchanged value
    // notifies neither.
    if (current != volume) {
        current = volume;
        s.notify(d.id, {Property::MasterVolume, scope, kMainElement});
        s.notify(d.id, {Property::VolumeScalar, scope, kMainElement});
    }
    return kNoError;
}

} // namespace Detail

// On the system object, only the two defaults are writable. Other known system properties give
// kIllegalOperation and unknown ones give kUnknownProperty.
Status setProperty(ObjectId object, const PropertyAddress& a, std::uint32_t size, const void* data)
{
    if (!data)
        return kInvalidParameter;
    System& s = System::shared();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (object == kSystemObject) {
        if (a.selector != Property::DefaultInput && a.selector != Property::DefaultOutput)
            return systemProperty(s, a) == ~0u ? kUnknownProperty : kIllegalOperation;
        // The size must equal sizeof(ObjectId) exactly; larger buffers are refused too.
        if (size != sizeof(ObjectId))
            return kBadPropertySize;
        ObjectId id;
        std::memcpy(&id, data, sizeof(id));
        return a.selector == Property::DefaultInput ? Control::setDefaultInput(id) : Control::setDefaultOutput(id);
    }
    auto d = s.find(object);
    if (!d)
        return kBadObject;
    if (!deviceProperty(*d, a))
        return kUnknownProperty;
    switch (a.selector) {
    case Property::MasterVolume:
    case Property::VolumeScalar: {
        if (size != sizeof(float))
            return kBadPropertySize;
        // A device marked refuseWrites rejects volume and mute writes even though it reports
        // having those properties.
        if (d->refuseWrites)
            return kIllegalOperation;
        float v;
        std::memcpy(&v, data, sizeof(v));
        return Detail::changeControl(*d, a.selector, a.scope, v, false);
    }
    case Property::Mute: {
        if (size != sizeof(std::uint32_t))
            return kBadPropertySize;
        if (d->refuseWrites)
            return kIllegalOperation;
        std::uint32_t v;
        std::memcpy(&v, data, sizeof(v));
        // Any nonzero value mutes.
        return Detail::changeControl(*d, a.selector, a.scope, 0.0f, v != 0);
    }
    default:
        return kIllegalOperation;
    }
}

// The object must be the system or a device that exists at the time of adding; removal does not
// check this.
Status addListener(ObjectId object, const PropertyAddress& address, ListenerProc proc, void* clientData)
{
    System& s = System::shared();
    if (object != kSystemObject && !s.find(object))
        return kBadObject;
    return s.addListener(object, address, proc, clientData);
}

Status removeListener(ObjectId object, const PropertyAddress& address, ListenerProc proc, void* clientData)
{
    return System::shared().removeListener(object, address, proc, clientData);
}

} // namespace AudioSystem
} // namespace W4
