#pragma once

#include <string>

#include "W4BaseAPI.h"
#include "W4Variant.h"

namespace W4 {

// The answer to a request: {"hostId", "id", "response"}.
class Response {
public:
    Response(const std::string& messageId, const std::string& hostId, const Variant& result);
    void send() const;

private:
    VariantMap m_map;
};

} // namespace W4
