/*
 * Guards the id-to-object map with one recursive mutex, which lets addObject call getObject while
 * already holding the lock.
 */
#include "W4APIStorage.h"

#include "W4BaseAPI.h"
#include "W4Log.h"
#include "W4Mutex.h"

namespace W4 {

void APIStorage::addObject(const BaseAPIPtr& api) {
    W4_TRACE_ENTRY("api = " << static_cast<const void*>(api.get()));
    Lock lock(m_mutex);
    if (getObject(api->id()))
        return;
    m_objects[api->id()] = api;
}

BaseAPIPtr APIStorage::getObject(const std::string& objectId) {
    W4_TRACE_ENTRY("objectId = " << objectId);
    Lock lock(m_mutex);
    const auto it = m_objects.find(objectId);
    // lock() yields null for an expired entry, which addObject then overwrites.
    return it == m_objects.end() ? BaseAPIPtr() : it->second.lock();
}

void APIStorage::removeObject(const std::string& objectId) {
    W4_TRACE_ENTRY("objectId = " << objectId);
    Lock lock(m_mutex);
    m_objects.erase(objectId);
}

} // namespace W4
