#pragma once

#include <string>

#include "W4BaseAPI.h"
#include "W4Variant.h"

namespace W4 {

// A failed request: {"hostId", "id", "error"}; empty details are sent as
// "Unknown application error".
class Error {
public:
    Error(const std::string& messageId, const std::string& hostId, const std::string& details);
    void send() const;

private:
    VariantMap m_map;
};

} // namespace W4
