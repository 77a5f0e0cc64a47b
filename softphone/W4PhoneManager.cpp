/*
 * Keeps one phone per client context for this manager's engine type, making each phone from the
 * environment on first request.
 */
#include "W4PhoneManager.h"

#include <boost/make_shared.hpp>

#include "W4EnvironmentManager.h"
#include "W4Log.h"
#include "W4Singleton.h"

namespace W4 {

PhoneManager::PhoneManager(Engine::Type engineType) : m_engineType(engineType) {
    W4_TRACE_ENTRY("engineType = " << engineType);
    // A load factor of 1.0 makes the map rehash once it holds more phones than buckets.
    m_phones.max_load_factor(1.0f);
}

API::PhonePtr PhoneManager::phone(const ContextId& contextId) {
    W4_TRACE_ENTRY("contextId = " << contextId);
    auto found = m_phones.find(contextId);
    if (found == m_phones.end()) {
        EnvironmentManager::Environment environment =
            Util::Singleton<EnvironmentManager>::shared()->environment(m_engineType);
        // Runs only on a miss, so emplace always inserts here.
        found = m_phones.emplace(contextId, boost::make_shared<API::Phone>(contextId, environment)).first;
    }
    return found->second;
}

void PhoneManager::foreach(std::function<void(API::PhonePtr)> function) const {
    W4_TRACE_ENTRY("");
    // Visits the phones in the hash map's order, which is unspecified.
    for (const auto& entry : m_phones)
        function(entry.second);
}

} // namespace W4
