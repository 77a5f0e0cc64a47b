#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "W4Engine.h"
#include "W4EnvironmentManager.h"

namespace W4 {

// The calls of one engine environment.
class CallManager : public boost::enable_shared_from_this<CallManager> {
public:
    CallManager();

    // Keeps the environment's engine and account manager.
    void init(EnvironmentManager::Environment environment);

    void onIncomingCall(const Engine::CallInfo& info);
    void onAcceptedCall(Engine::CallId callId);
    void onDeclinedCall(Engine::CallId callId);
    void onFinishedCall(Engine::CallId callId);
    void onRingingCall(Engine::CallId callId);
    void onCalleeNotFound(Engine::CallId callId);

private:
    boost::shared_ptr<Engine> m_engine;
    boost::shared_ptr<AccountManager> m_accountManager;
};

} // namespace W4
