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

// The root object: version, capabilities, phone creation, update download,
// switching to another installed version, log levels.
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
    // Starts fetching the update package of "version" from "url"; answers
    // nothing when it started, else the error map. Progress and outcome
    // follow as "downloadProgress" and "downloadFinished".
    Variant download(const VariantMap& options);
    // Writes the exit notice naming an installed version, after a second.
    bool switchTo(std::string version);
    bool setLogLevel(const VariantMap& levels);

private:
    // Fires an event on the main event loop and waits until it is written.
    void fireOnMainLoop(const std::string& name, const VariantList& data);

    Status m_last_result;
};

} // namespace Softphone
} // namespace W4
