#pragma once

#include <string>

#include "W4BaseAPI.h"
#include "W4Variant.h"

namespace W4 {

// An event of an object: {"event": {"objectId", "name", "data"}}.
class Event {
public:
    Event(BaseAPIPtr source, const std::string& name, const VariantList& data);
    void send() const;

private:
    VariantMap m_map;
};

} // namespace W4
