#include "W4SoftphoneAPI.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/make_shared.hpp>

#include "W4EnvironmentManager.h"
#include "W4Log.h"
#include "W4Logger.h"
#include "W4MainLoop.h"
#include "W4PhoneManager.h"
#include "W4Version.h"

namespace W4 {
namespace Softphone {

namespace {

boost::shared_ptr<API> api;

} // namespace

void init() {
    W4_TRACE_STATIC("");
    if (api)
        return;
    api = boost::make_shared<API>();
    api->registerSelf();
    api->registerMethods();
}

void destroy() {
    W4_TRACE_STATIC("");
    api.reset();
}

API::API() {
    W4_TRACE_ENTRY("");
}

void API::registerMethods() {
    registerProperty("version", &API::version);
    registerProperty("capabilities", &API::capabilities);
    registerProperty("error", &API::error);
    registerMethod("createPhone", &API::createPhone);
    registerMethod("setLogLevel", &API::setLogLevel);
}

std::string API::version() const {
    W4_TRACE_ENTRY("");
    return SoftphoneVersion;
}

VariantList API::capabilities() const {
    W4_TRACE_ENTRY("");
    return VariantList{Variant(std::string("crypto"))};
}

JsError API::error() const {
    W4_TRACE_ENTRY("m_last_result = " << m_last_result);
    return m_last_result.error();
}

Variant API::createPhone(const VariantMap& options) {
    W4_TRACE_ENTRY("");
    const auto contextId = Util::getFieldAs<std::string>(options, "contextId");
    const auto engine = Util::getFieldAs<std::string>(options, "engine");
    const auto version = Util::getFieldAs<std::string>(options, "version");
    const auto browser = Util::getFieldAs<std::string>(options, "browser");
    const auto date = Util::getFieldAs<std::string>(options, "date");
    W4_LOG_INFO("Browser: " << browser.value_or("unknown") << " Localtime: " << date.value_or("unknown"));

    Variant answer;
    syncWork<void>([&] {
        Status status;
        if (!version)
            status = Status(Status::MandatoryParametersAbsent, "version is not specified");
        const char* expected = std::getenv("__W4_EXPECTED_SOFTPHONE_VERSION");
        if (expected && status.isSuccess() && std::string(expected) != SoftphoneVersion) {
            if (version && *version == expected)
                status = Status(Status::VersionMismatch, std::string("Malformed softphone package: expected version ") +
                                                             expected + ", actual " + SoftphoneVersion);
            if (version && *version != SoftphoneVersion)
                W4_LOG_WARN("Another version expected on client side. Current version " << SoftphoneVersion
                                                                                         << ", requested " << *version);
        }
        if (!contextId || contextId->empty())
            status = Status(Status::ContextIdNotSpecified);
        if (status.isSuccess() && !engine)
            status = Status(Status::MandatoryParametersAbsent, "engine is not specified");
        EnvironmentManager::Environment environment;
        if (status.isSuccess()) {
            std::string name = *engine;
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const Result<EnvironmentManager::Environment> found =
                Util::Singleton<EnvironmentManager>::shared()->environment(name);
            status = found.status();
            if (status.isSuccess())
                environment = found.get();
        }
        if (status.isSuccess() && !environment.isActive()) {
            environment.activate(Util::getFieldAs<VariantMap>(options, "engineOptions").value_or(VariantMap()));
            if (!environment.isActive())
                status = Status(Status::EngineNotInitialized);
        }
        if (status.isSuccess()) {
            answer = BaseAPIPtr(environment.m_phoneManager->phone(*contextId)->api());
            return;
        }
        if (status.details().empty())
            W4_LOG_ERROR(status.what());
        else
            W4_LOG_ERROR(status.what() << ": " << status.details());
        m_last_result = status;
    });
    return answer;
}

bool API::setLogLevel(const VariantMap& levels) {
    W4_TRACE_ENTRY("");
    bool result = true;
    if (const auto file = Util::getFieldAs<std::string>(levels, "file"))
        result = Logger::setFileLogLevel(*file);
    if (const auto event = Util::getFieldAs<std::string>(levels, "event"))
        result = Logger::setEventLogLevel(*event) && result;
    return result;
}

} // namespace Softphone
} // namespace W4
