/*
 * Keeps id-ordered listener callbacks behind a recursive mutex and compares interface snapshots.
 * checkInterfacesUpdate takes a snapshot through currentInterfaces, which prefers an installed
 * provider over systemInterfaces. Only when that snapshot differs from the stored one does it call
 * fireCallback, which runs every listener.
 */
#include "W4NetworkMonitor.h"

#include <exception>
#include <sstream>

#include "W4Log.h"
#include "W4Mutex.h"

namespace W4 {
namespace Network {

namespace {

// Renders a snapshot for tracing: the entries "a" and "b" become "[a, b]", and an empty set
// becomes "[]".
std::string describe(const Monitor::Interfaces& interfaces)
{
    std::ostringstream text;
    text << "[";
    const char* separator = "";
    for (const auto& entry : interfaces) {
        text << separator << entry;
        separator = ", ";
    }
    text << "]";
    return text.str();
}

} // namespace

Monitor::ListenerId Monitor::addEventListener(Callback callback)
{
    W4_TRACE_ENTRY();
    W4::Lock lock(m_mutex);
    const ListenerId id = obtainListenerId();
    m_listeners[id] = std::move(callback);
    return id;
}

void Monitor::removeEventListener(ListenerId listener)
{
    W4_TRACE_ENTRY("listener = " << listener);
    W4::Lock lock(m_mutex);
    m_listeners.erase(listener);
}

Monitor::ListenerId Monitor::obtainListenerId()
{
    W4_TRACE_ENTRY();
    // Shared by every Monitor and advanced only under the caller's lock in addEventListener. Ids
    // still registered are skipped: with 1 and 2 registered and the counter at 0, the next id is
    // 3.
    static ListenerId currentListenerId = 0;
    ListenerId id = currentListenerId + 1;
    while (m_listeners.count(id) != 0)
        ++id;
    currentListenerId = id;
    return id;
}

Monitor::InterfaceEntry Monitor::createInterfaceEntry(const std::string& address, const std::string& mask,
                                                      const std::string& gateway)
{
    W4_TRACE_STATIC("address = " << address << ", mask = " << mask << ", gateway = " << gateway);
    return address + ";" + mask + ";" + gateway;
}

void Monitor::setInterfacesProvider(InterfacesProvider provider)
{
    W4_TRACE_ENTRY();
    std::lock_guard<std::mutex> lock(m_providerMutex);
    m_provider = std::move(provider);
}

Monitor::Interfaces Monitor::currentInterfaces()
{
    W4_TRACE_ENTRY();
    InterfacesProvider provider;
    {
        std::lock_guard<std::mutex> lock(m_providerMutex);
        // Copied under the lock and called after it is released, so a slow provider does not hold
        // m_providerMutex.
        provider = m_provider;
    }
    return provider ? provider() : systemInterfaces();
}

void Monitor::checkInterfacesUpdate()
{
    W4_TRACE_ENTRY("m_interfaces = " << describe(m_interfaces));
    Interfaces interfaces = currentInterfaces();
    // Set equality compares every entry, so listeners run only when an entry is added, removed or
    // changed.
    if (interfaces == m_interfaces)
        return;
    m_interfaces = std::move(interfaces);
    fireCallback();
}

void Monitor::fireCallback()
{
    W4_TRACE_ENTRY();
    W4::Lock lock(m_mutex);
    // Walk by id rather than by iterator, so a listener may add or remove
    // registrations (its own included) while the walk goes on.
    auto it = m_listeners.begin();
    while (it != m_listeners.end()) {
        const ListenerId id = it->first;
        // A copy, so a listener that removes itself does not destroy the function while it runs.
        const Callback callback = it->second;
        if (callback) {
            try {
                callback();
            } catch (const std::exception& error) {
                W4_LOG_ERROR("Network change listener " << id << " failed: " << error.what());
            } catch (...) {
                W4_LOG_ERROR("Network change listener " << id << " failed");
            }
        }
        // upper_bound finds the next id even when id was erased. A listener added during the walk
        // with a higher id runs in this same walk.
        it = m_listeners.upper_bound(id);
    }
}

} // namespace Network
} // namespace W4
