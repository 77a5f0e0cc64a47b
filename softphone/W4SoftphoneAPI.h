#pragma once

#include <string>

#include "W4BaseAPI.h"
#include "W4Status.h"

namespace W4 {
namespace Softphone {

// Creates and registers the root object "softphone" once.
void init();
// Releases the root object.
void destroy();

// The root object: version, capabilities, phone creation, log levels.
class API : public BaseAPI {
public:
    API();
    std::string apiType() const override { return "softphone"; }
    std::string generateId() const override { return apiType(); }

    void registerMethods();

    std::string version() const;
    VariantList capabilities() const;
    JsError error() const;
    Variant createPhone(const VariantMap& options);
    bool setLogLevel(const VariantMap& levels);

private:
    Status m_last_result;
};

} // namespace Softphone
} // namespace W4
