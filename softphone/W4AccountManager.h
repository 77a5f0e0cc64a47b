#pragma once

#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "W4Engine.h"
#include "W4EnvironmentManager.h"
#include "W4Status.h"

namespace W4 {

// The accounts of one engine environment.
class AccountManager : public boost::enable_shared_from_this<AccountManager> {
public:
    AccountManager();

    // Keeps the environment's engine and call manager and starts the
    // heartbeat check.
    void init(EnvironmentManager::Environment environment);
    // Stops the heartbeat check and forgets the accounts.
    void destroy();

    void onRegistrationSuccess(Engine::AccountId accountId, const std::string& registrarAddress);
    void onRegistrationFailure(Engine::AccountId accountId, const Status& error);

private:
    boost::shared_ptr<Engine> m_engine;
    boost::shared_ptr<CallManager> m_callManager;
    boost::shared_ptr<bool> m_heartbeatAlive;
};

} // namespace W4
