#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/weak_ptr.hpp>

#include "W4Variant.h"

namespace W4 {

// The process-wide registry from id to client-visible object, reached through
// Util::Singleton<APIStorage>::shared(). It holds the objects weakly.
class APIStorage {
public:
    // Keeps an existing live entry; replaces an expired one.
    void addObject(const BaseAPIPtr& api);
    // Null when the id is unknown or its object is gone.
    BaseAPIPtr getObject(const std::string& objectId);
    void removeObject(const std::string& objectId);

private:
    std::unordered_map<std::string, boost::weak_ptr<BaseAPI>> m_objects;
    std::recursive_mutex m_mutex;
};

} // namespace W4
