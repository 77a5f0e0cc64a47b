#include "W4PhoneAPI.h"

#include "W4Log.h"
#include "W4MainLoop.h"

namespace W4 {
namespace API {

Phone::Phone(const ContextId& contextId, EnvironmentManager::Environment environment)
    : m_contextId(contextId),
      m_accountManager(environment.m_accountManager),
      m_deviceManager(environment.m_deviceManager),
      m_engine(environment.m_engine) {
    W4_TRACE_ENTRY("contextId = " << contextId);
}

Phone::~Phone() {
    W4_TRACE_ENTRY("");
}

boost::shared_ptr<Phone::API> Phone::api() {
    W4_TRACE_ENTRY("");
    if (!m_api)
        m_api = API::create(shared_from_this());
    return m_api;
}

ContextId Phone::contextId() const {
    W4_TRACE_ENTRY("");
    return m_contextId;
}

std::string Phone::state() const {
    W4_TRACE_ENTRY("");
    return m_engine->phoneState();
}

JsError Phone::error() const {
    W4_TRACE_ENTRY("m_last_result = " << m_last_result);
    return m_last_result.error();
}

void Phone::onDevicesRefreshed() {
    W4_TRACE_ENTRY("");
    if (m_api)
        m_api->fireEvent("devicesRefreshed", VariantList());
}

void Phone::onActiveDeviceChanged(const std::string& type) {
    W4_TRACE_ENTRY("type = " << type);
    if (m_api)
        m_api->fireEvent("activeDeviceChanged", VariantList{Variant(type)});
}

Phone::API::API(const boost::shared_ptr<Phone>& phone) : m_phone(phone) {}

boost::shared_ptr<Phone::API> Phone::API::create(const boost::shared_ptr<Phone>& phone) {
    boost::shared_ptr<API> api(new API(phone));
    api->registerSelf();
    api->registerMethods();
    return api;
}

void Phone::API::registerMethods() {
    registerProperty("contextId", &API::contextId);
    registerProperty("state", &API::state);
    registerProperty("error", &API::error);
}

namespace {

// Runs a phone operation on the main event loop; a phone that is gone
// answers the type's default value.
template <typename R>
R onPhone(const boost::weak_ptr<Phone>& weak, const std::function<R(Phone&)>& operation) {
    return syncWork<R>([weak, operation]() -> R {
        if (auto phone = weak.lock())
            return operation(*phone);
        return R();
    });
}

} // namespace

std::string Phone::API::contextId() const {
    return onPhone<std::string>(m_phone, [](Phone& phone) { return phone.contextId(); });
}

std::string Phone::API::state() const {
    return onPhone<std::string>(m_phone, [](Phone& phone) { return phone.state(); });
}

JsError Phone::API::error() const {
    return onPhone<JsError>(m_phone, [](Phone& phone) { return phone.error(); });
}

} // namespace API
} // namespace W4
