#pragma once

#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "W4Call.h"
#include "W4CallOptions.h"
#include "W4CalleeOptions.h"
#include "W4Engine.h"
#include "W4EnvironmentManager.h"
#include "W4Result.h"
#include "W4Status.h"
#include "W4Storage.h"

namespace W4 {

// The calls of one engine environment and their only road to the engine: it
// makes calls from the engine's reports and from dialling, keeps each linked
// to its engine call id, routes the engine's later reports to it and drops it
// once the engine reports it declined, finished or its callee not found.
// Lives on the main event loop.
class CallManager : public boost::enable_shared_from_this<CallManager> {
public:
    struct Traits {
        typedef Call* key;
        typedef Call value;
        typedef Call* pointer;
        typedef CallPtr shared;
        typedef Engine::CallId identifier;
    };

    CallManager();
    ~CallManager();

    // Keeps the environment's engine and account manager.
    void init(EnvironmentManager::Environment environment);

    // Makes, stores and links a call from the engine's description of it.
    CallPtr createCall(Options::Call::Direction direction, const Engine::CallInfo& info);

    // The engine's reports.
    void onIncomingCall(const Engine::CallInfo& info);
    void onAcceptedCall(Engine::CallId callId);
    void onDeclinedCall(Engine::CallId callId);
    void onFinishedCall(Engine::CallId callId);
    void onFailedCall(Engine::CallId callId, const Status& reason);
    void onUnsentCall(Engine::CallId callId, const Status& reason);
    void onRingingCall(Engine::CallId callId);
    void onCalleeNotFound(Engine::CallId callId);

    // A call's requests to the engine; CallNotFound for a call without an
    // engine call id.
    Status reject(const Call& call, uint32_t reason);
    Status accept(const Call& call);
    Status hangup(const Call& call);
    // Only 0-9, "*" and "#" reach the engine, at most MaxDtmfDigits of them
    // (an empty text too: it sends nothing).
    Status sendDtmf(const Call& call, const std::string& digits);
    // The digits one request may send: what pjmedia's stream queues at once.
    static constexpr size_t MaxDtmfDigits = 31;

    // Ends the call for the service (Call::end) and forgets it: what the
    // engine reports of it later finds nothing.
    void endCall(const CallPtr& call);
    // Ends every active call, before the accounts are let go of when the
    // service stops: each call's "finished" reaches the client first, on
    // every engine.
    void endCalls();

    // An outgoing call from the engine account to the callee.
    Result<CallPtr> dial(const Engine::AccountId& accountId, const Options::Callee& callee);

private:
    // The stored call linked to the engine call id, or none.
    CallPtr find(Engine::CallId callId) const;
    // Forgets the call and its engine call id.
    void drop(const CallPtr& call);

    Storage<Traits> m_storage;
    boost::shared_ptr<AccountManager> m_account_manager;
    boost::shared_ptr<Engine> m_engine;
};

} // namespace W4
