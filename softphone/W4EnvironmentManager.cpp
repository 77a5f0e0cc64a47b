#include "W4EnvironmentManager.h"

#include <stdexcept>

#include <boost/make_shared.hpp>

#include "W4AccountManager.h"
#include "W4CallManager.h"
#include "W4DeviceManager.h"
#include "W4Log.h"
#include "W4PhoneManager.h"

namespace W4 {

namespace {

std::map<Engine::Type, EnvironmentManager::Factory>& registrar() {
    static std::map<Engine::Type, EnvironmentManager::Factory> callbacks;
    return callbacks;
}

} // namespace

bool EnvironmentManager::Environment::isActive() const {
    return m_engine && m_engine->isValid();
}

void EnvironmentManager::Environment::activate(const VariantMap& options) {
    W4_TRACE_ENTRY("");
    if (m_engine->isValid())
        return;
    m_engine->init(options);
    if (!m_engine->isValid())
        return;
    m_accountManager->init(*this);
    m_callManager->init(*this);
    m_deviceManager->init(*this);
}

void EnvironmentManager::registerEngine(Engine::Type type, Factory factory) {
    registrar()[type] = std::move(factory);
}

void EnvironmentManager::init(CallbacksBuilder builder) {
    m_callbacksBuilder = std::move(builder);
}

EnvironmentManager::Environment& EnvironmentManager::environment(Engine::Type type) {
    W4_TRACE_ENTRY("type = " << type);
    auto found = m_environments.find(type);
    if (found != m_environments.end())
        return found->second;
    Environment& entry = m_environments[type];
    try {
        entry.m_accountManager = boost::make_shared<AccountManager>();
        entry.m_callManager = boost::make_shared<CallManager>();
        entry.m_deviceManager = boost::make_shared<DeviceManager>();
        entry.m_phoneManager = boost::make_shared<PhoneManager>(type);
        entry.m_engine = createEngine(type, entry);
    } catch (...) {
        // A half-built environment would be handed out later without an engine.
        m_environments.erase(type);
        throw;
    }
    return entry;
}

Result<EnvironmentManager::Environment> EnvironmentManager::environment(const std::string& engineName) {
    W4_TRACE_ENTRY("engineName = " << engineName);
    Result<Environment> result;
    Engine::Type type;
    if (engineName == "pjsip")
        type = Engine::PJSIP;
    else if (engineName == "counterpath")
        type = Engine::CounterPath;
    else
        return Result<Environment>(Status(Status::EngineUnknown));
    if (!registrar().count(type))
        return Result<Environment>(Status(Status::EngineUnknown));
    result = environment(type);
    return result;
}

boost::shared_ptr<Engine> EnvironmentManager::createEngine(Engine::Type type, Environment& environment) {
    W4_TRACE_ENTRY("type = " << type);
    auto factory = registrar().find(type);
    if (factory == registrar().end())
        throw std::runtime_error("Specified engine is not registered");
    return factory->second(m_callbacksBuilder(environment));
}

void EnvironmentManager::destroy() {
    W4_TRACE_ENTRY("");
    for (auto& entry : m_environments) {
        // A copy keeps the managers and the engine alive through both steps.
        Environment environment = entry.second;
        // The calls end first: the client hears each one's "finished"
        // before its account's "unregistered", whatever the engine.
        environment.m_callManager->endCalls();
        environment.m_accountManager->destroy();
        environment.m_engine->destroy();
        // Each device holds its manager: the manager lets its devices go, or
        // the two would keep each other alive past shut-down.
        environment.m_deviceManager->destroy();
    }
    m_environments.clear();
}

} // namespace W4
