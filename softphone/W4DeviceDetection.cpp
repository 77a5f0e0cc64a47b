/*
 * Keeps listener callbacks in an id-keyed map under m_mutex and fans each platform device-list
 * notification out to them.
 */
#include "W4DeviceDetection.h"

#include "W4Log.h"
#include "W4Singleton.h"

namespace W4 {

DeviceDetection::DeviceDetection() {
    W4_TRACE_ENTRY("");
}

void DeviceDetection::init() {
    W4_TRACE_ENTRY("");
    boost::shared_ptr<DeviceDetection> self = Util::Singleton<DeviceDetection>::shared();
    // The hook targets the singleton, not necessarily this object, and its shared pointer keeps
    // that object alive while the hook is stored.
    setSystemEventListener([self] { self->notifyAll(); });
}

void DeviceDetection::destroy() {
    W4_TRACE_ENTRY("");
    clearSystemEventListener();
}

DeviceDetection::ListenerId DeviceDetection::addEventListener(Callback callback) {
    W4_TRACE_ENTRY("");
    std::lock_guard<std::mutex> lock(m_mutex);
    const ListenerId id = obtainListenerId();
    m_listeners[id] = std::move(callback);
    return id;
}

void DeviceDetection::removeEventListener(ListenerId id) {
    W4_TRACE_ENTRY("");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listeners.erase(id);
}

void DeviceDetection::notifyAll() {
    W4_TRACE_ENTRY("");
    std::lock_guard<std::mutex> lock(m_mutex);
    // Callbacks run with m_mutex held, so a callback must not add or remove listeners on this
    // object.
    for (const auto& entry : m_listeners) {
        Callback callback = entry.second;
        callback();
    }
}

DeviceDetection::ListenerId DeviceDetection::obtainListenerId() const {
    W4_TRACE_ENTRY("");
    // Static, so shared by all instances: counting resumes after the last id given and skips ids
    // in use, e.g. last 4 with 5 taken gives 6.
    static ListenerId currentListenerId = 0;
    ListenerId id = currentListenerId;
    do {
        ++id;
    } while (m_listeners.count(id));
    currentListenerId = id;
    return id;
}

} // namespace W4
