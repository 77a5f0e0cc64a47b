#include "W4AccountManager.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "W4CallManager.h"
#include "W4Log.h"
#include "W4MainLoop.h"

namespace W4 {

namespace {

constexpr unsigned int HeartbeatPeriodMs = 120000;

// The accounts an engine holds at a time: pjsua's limit, under the engine
// "pjsip" and under the SDK's SIP helper alike. A further one is refused here
// with the same words on both engines.
constexpr size_t MaxEngineAccounts = 8;

// The period of the heartbeat check. W4_TEST_HEARTBEAT_MS is for tests only:
// when set to a positive number of milliseconds it replaces the product's
// period, so that tests need not wait two minutes for a check.
unsigned int heartbeatPeriod() {
    if (const char* value = std::getenv("W4_TEST_HEARTBEAT_MS")) {
        const unsigned long period = std::strtoul(value, nullptr, 10);
        if (period > 0 && period <= HeartbeatPeriodMs)
            return static_cast<unsigned int>(period);
    }
    return HeartbeatPeriodMs;
}

} // namespace

AccountManager::AccountManager() {
    W4_TRACE_ENTRY("");
}

AccountManager::~AccountManager() {
    if (m_heartbeat_timer)
        *m_heartbeat_timer = false;
}

void AccountManager::init(EnvironmentManager::Environment environment) {
    W4_TRACE_ENTRY("");
    m_call_manager = environment.m_callManager;
    m_engine = environment.m_engine;
    const boost::shared_ptr<AccountManager> self = shared_from_this();
    m_heartbeat_timer = Util::Singleton<MainEventLoop>::shared()->addRepeatingTimer(heartbeatPeriod(),
                                                                                    [self] { self->checkAccounts(); });
}

Result<AccountPtr> AccountManager::account(const ContextId& contextId, const Options::Account& options) {
    W4_TRACE_ENTRY("contextId = " << contextId << ", options = " << options);
    Result<AccountPtr> result;
    const AccountPtr found = m_storage.find(options);
    if (!found) {
        const AccountPtr created = boost::make_shared<Account>(contextId, options, shared_from_this());
        m_storage.store(options, created);
        result = created;
        return result;
    }
    W4_LOG_DEBUG("retrieved account");
    if (found->contextId() == contextId) {
        const Status taken = found->setOptions(options);
        if (taken.isSuccess())
            result = found;
        else
            result = taken;
        return result;
    }
    W4_LOG_DEBUG("It is not allowed to share an account between different contexts");
    result =
        Status(Status::AccountInAnotherContext, "it is not allowed to share an account between different contexts");
    return result;
}

Status AccountManager::registerAccount(const Account& account) {
    W4_TRACE_ENTRY("&account = " << &account);
    boost::optional<Engine::AccountId> accountId = m_storage.identifier(account);
    if (!accountId) {
        if (m_storage.linkedCount() >= MaxEngineAccounts) {
            const Status refused(Status::AccountCreationFailed, "at most " + std::to_string(MaxEngineAccounts) +
                                                                    " accounts are registered at a time");
            W4_LOG_WARN("Account " << account.options() << " is not registered: " << refused.details());
            return refused;
        }
        const Result<Engine::AccountId> created = m_engine->createAccount(account.options());
        if (!created.status().isSuccess())
            return created.status();
        accountId = created.get();
        m_storage.link(account, *accountId);
    }
    return m_engine->registerAccount(*accountId);
}

Status AccountManager::deregisterAccount(const Account& account, bool force) {
    W4_TRACE_ENTRY("&account = " << &account << ", force = " << force);
    const boost::optional<Engine::AccountId> accountId = m_storage.identifier(account);
    if (!accountId) {
        W4_LOG_INFO("An attempt to deregister unregistered account");
        return Status();
    }
    // Unlinked first: the engine may run other work of the loop while it
    // deregisters, and its reports for this id must reach no account.
    m_storage.unlink(account);
    const Status status = m_engine->deregisterAccount(*accountId, force);
    if (!status.isSuccess())
        W4_LOG_WARN("Deregistration of " << account.options() << " failed: " << status.what()
                                         << (status.details().empty() ? "" : ": " + status.details()));
    return status;
}

Status AccountManager::enableRtcpXr(const Account& account, uint32_t interval) {
    W4_TRACE_ENTRY("&account = " << &account << ", interval = " << interval);
    const boost::optional<Engine::AccountId> accountId = m_storage.identifier(account);
    if (!accountId)
        return Status(Status::AccountNotFound);
    return m_engine->enableRtcpXr(*accountId, account.options(), interval);
}

Status AccountManager::disableRtcpXr(const Account& account) {
    W4_TRACE_ENTRY("&account = " << &account);
    const boost::optional<Engine::AccountId> accountId = m_storage.identifier(account);
    if (!accountId)
        return Status(Status::AccountNotFound);
    return m_engine->disableRtcpXr(*accountId);
}

Result<CallPtr> AccountManager::dial(const Account& account, const Options::Callee& callee) {
    W4_TRACE_ENTRY("&account = " << &account << ", callee = " << callee);
    const boost::optional<Engine::AccountId> accountId = m_storage.identifier(account);
    if (!accountId)
        return Result<CallPtr>(Status(Status::AccountNotFound));
    return m_call_manager->dial(*accountId, callee);
}

bool AccountManager::isLinked(const Account& account) const {
    return static_cast<bool>(m_storage.identifier(account));
}

void AccountManager::endCall(const CallPtr& call) {
    W4_TRACE_ENTRY("call = " << call.get());
    m_call_manager->endCall(call);
}

void AccountManager::checkAccounts() {
    W4_TRACE_ENTRY("");
    visitAccounts([](Account& account) { account.checkHeartbeat(); });
}

void AccountManager::onNetworkChanged() {
    W4_TRACE_ENTRY("");
    visitAccounts([](Account& account) { account.onNetworkChanged(); });
}

std::vector<std::string> AccountManager::registrarHosts() {
    std::vector<std::string> hosts;
    visitAccounts([&hosts](Account& account) {
        for (std::string& host : account.registrarHosts())
            hosts.push_back(std::move(host));
    });
    return hosts;
}

void AccountManager::visitAccounts(const std::function<void(Account&)>& visit) {
    // A visit may (de)register an account, and the engine may run other work
    // of the loop meanwhile, even the storage's emptying at shut-down: the
    // visit goes over a list of its own and skips accounts that are gone.
    std::vector<boost::weak_ptr<Account>> accounts;
    m_storage.elements([&accounts](const AccountPtr& account) {
        accounts.push_back(account);
        return false;
    });
    for (const boost::weak_ptr<Account>& weak : accounts) {
        if (const AccountPtr account = weak.lock())
            visit(*account);
    }
}

AccountPtr AccountManager::find(Engine::AccountId accountId) const {
    Account* account = m_storage.find(accountId);
    return account ? account->shared_from_this() : AccountPtr();
}

void AccountManager::onIncomingCall(const Engine::AccountId& accountId, const CallPtr& call) {
    W4_TRACE_ENTRY("accountId = " << accountId << ", call = " << call.get());
    if (const AccountPtr account = find(accountId)) {
        account->onIncomingCall(call);
        return;
    }
    // No linked account: it is being deregistered (or is gone), so it is
    // not registered, and the call is refused at once rather than left
    // ringing.
    W4_LOG_INFO("An incoming call for an unlinked account " << accountId << " is refused");
    call->tryAnotherAccount();
}

void AccountManager::onRegistrationSuccess(Engine::AccountId accountId, const std::string& registrarAddress) {
    W4_TRACE_ENTRY("accountId = " << accountId << ", registrarAddress = " << registrarAddress);
    if (const AccountPtr account = find(accountId))
        account->onRegistrationSuccess(registrarAddress);
}

void AccountManager::onRegistrationFailure(Engine::AccountId accountId, const Status& error) {
    W4_TRACE_ENTRY("accountId = " << accountId << ", error = " << error);
    const AccountPtr account = find(accountId);
    if (!account)
        return;
    account->onRegistrationFailure(error);
    deregisterAccount(*account, false);
}

void AccountManager::destroy() {
    W4_TRACE_ENTRY("");
    if (m_heartbeat_timer)
        *m_heartbeat_timer = false;
    m_storage.clear();
}

} // namespace W4
