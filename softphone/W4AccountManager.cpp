#include "W4AccountManager.h"

#include "W4Log.h"
#include "W4MainLoop.h"

namespace W4 {

namespace {
constexpr unsigned HeartbeatPeriodMs = 120000;
}

AccountManager::AccountManager() {
    W4_TRACE_ENTRY("");
}

void AccountManager::init(EnvironmentManager::Environment environment) {
    W4_TRACE_ENTRY("");
    m_engine = environment.m_engine;
    m_callManager = environment.m_callManager;
    boost::weak_ptr<AccountManager> weak = shared_from_this();
    m_heartbeatAlive = Util::Singleton<MainEventLoop>::shared()->addRepeatingTimer(HeartbeatPeriodMs, [weak] {
        if (auto self = weak.lock())
            W4_LOG_TRACE("heartbeat check of " << self.get());
    });
}

void AccountManager::destroy() {
    W4_TRACE_ENTRY("");
    if (m_heartbeatAlive)
        *m_heartbeatAlive = false;
}

void AccountManager::onRegistrationSuccess(Engine::AccountId accountId, const std::string& registrarAddress) {
    W4_TRACE_ENTRY("accountId = " << accountId << ", registrarAddress = " << registrarAddress);
}

void AccountManager::onRegistrationFailure(Engine::AccountId accountId, const Status& error) {
    W4_TRACE_ENTRY("accountId = " << accountId << ", error = " << error);
}

} // namespace W4
