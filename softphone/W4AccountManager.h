#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "W4Account.h"
#include "W4AccountOptions.h"
#include "W4Call.h"
#include "W4CalleeOptions.h"
#include "W4Engine.h"
#include "W4EntityBase.h"
#include "W4EnvironmentManager.h"
#include "W4Result.h"
#include "W4Status.h"
#include "W4Storage.h"

namespace W4 {

// The accounts of one engine environment, keyed by their options and linked
// to their engine account ids while the engine has them. It carries out the
// accounts' engine operations, hands the engine's reports to them and checks
// the client's heartbeat of every account periodically. Lives on the main
// event loop.
class AccountManager : public boost::enable_shared_from_this<AccountManager> {
public:
    struct Traits {
        typedef Options::Account key;
        typedef Account value;
        typedef Account* pointer;
        typedef AccountPtr shared;
        typedef Engine::AccountId identifier;
    };

    AccountManager();
    ~AccountManager();

    // Keeps the environment's engine and call manager and starts the
    // heartbeat check.
    void init(EnvironmentManager::Environment environment);

    // The account of the options, made on first request; AccountInAnotherContext
    // when another context made it, and the account's refusal of options it
    // cannot take now (Account::setOptions).
    Result<AccountPtr> account(const ContextId& contextId, const Options::Account& options);

    // The engine operations of an account.
    Status registerAccount(const Account& account);
    Status deregisterAccount(const Account& account, bool force);
    Status enableRtcpXr(const Account& account, uint32_t interval);
    Status disableRtcpXr(const Account& account);
    // Ends the call for the service and forgets it (W4CallManager.h).
    void endCall(const CallPtr& call);
    Result<CallPtr> dial(const Account& account, const Options::Callee& callee);
    // Whether the account has an engine account.
    bool isLinked(const Account& account) const;

    // One heartbeat check of every account.
    void checkAccounts();

    // The engine's reports, by engine account id.
    void onIncomingCall(const Engine::AccountId& accountId, const CallPtr& call);
    void onRegistrationSuccess(Engine::AccountId accountId, const std::string& registrarAddress);
    void onRegistrationFailure(Engine::AccountId accountId, const Status& error);
    // The network changed and can reach the registrars: the accounts that
    // lost their registration register again.
    void onNetworkChanged();
    // The addresses every account's requests go to, as far as they are known
    // without a name lookup (names are in the list too).
    std::vector<std::string> registrarHosts();

    // Stops the heartbeat check and forgets the accounts, which deregister
    // themselves with force as they go.
    void destroy();

private:
    // Calls visit for every account that still exists when its turn comes.
    void visitAccounts(const std::function<void(Account&)>& visit);
    // The account linked to the engine account id, or none.
    AccountPtr find(Engine::AccountId accountId) const;

    Storage<Traits> m_storage;
    boost::shared_ptr<CallManager> m_call_manager;
    boost::shared_ptr<Engine> m_engine;
    boost::shared_ptr<bool> m_heartbeat_timer;
};

} // namespace W4
