/*
 * Exposes one account to the client as a BaseAPI object of type "account". create builds it, calls
 * registerSelf, then registers its six properties and six methods by name. Each read or action
 * goes through onAccount, which runs it with syncWork on the main event loop and touches the
 * account only if the weak pointer still locks. The fire_ methods send the account's events to the
 * client through fireEvent.
 */
#include "W4AccountAPI.h"

#include "W4MainLoop.h"

namespace W4 {

namespace {

// Runs an operation of the account on the main event loop; an account that
// is gone answers the result type's default.
template <typename R, typename Operation>
R onAccount(const boost::weak_ptr<Account>& weak, Operation operation) {
    return syncWork<R>([weak, operation]() -> R {
        // The lock keeps the account alive for the length of the operation, even if its last other
        // owner lets go meanwhile.
        if (AccountPtr account = weak.lock())
            return operation(*account);
        // A default-constructed result: false for every action and an empty string for the text
        // properties.
        return R();
    });
}

} // namespace

// Holds the account weakly, so this object never keeps the account alive by itself.
Account::API::API(const boost::shared_ptr<Account>& account) : m_account(account) {}

boost::shared_ptr<Account::API> Account::API::create(const boost::shared_ptr<Account>& account) {
    // The constructor is private, so the object is built here with new rather than through
    // make_shared.
    boost::shared_ptr<API> api(new API(account));
    // Runs before the properties and methods are registered.
    api->registerSelf();
    api->registerMethods();
    return api;
}

void Account::API::registerMethods() {
    registerProperty("username", &API::username);
    registerProperty("domain", &API::domain);
    registerProperty("proxy", &API::proxy);
    registerProperty("state", &API::state);
    registerProperty("error", &API::error);
    registerProperty("lastCall", &API::lastCall);
    registerMethod("register", &API::registerAccount);
    registerMethod("deregister", &API::deregisterAccount);
    registerMethod("dial", &API::dial);
    registerMethod("heartbeat", &API::heartbeat);
    registerMethod("enableRtcpXr", &API::enableRtcpXr);
    registerMethod("disableRtcpXr", &API::disableRtcpXr);
}

std::string Account::API::username() const {
    return onAccount<std::string>(m_account, [](Account& account) { return account.username(); });
}

std::string Account::API::domain() const {
    return onAccount<std::string>(m_account, [](Account& account) { return account.domain(); });
}

std::string Account::API::proxy() const {
    return onAccount<std::string>(m_account, [](Account& account) { return account.proxy(); });
}

std::string Account::API::state() const {
    return onAccount<std::string>(m_account, [](Account& account) { return account.state(); });
}

JsError Account::API::error() const {
    return onAccount<JsError>(m_account, [](Account& account) { return account.error(); });
}

BaseAPIPtr Account::API::lastCall() const {
    return onAccount<BaseAPIPtr>(m_account, [](Account& account) { return account.lastCall(); });
}

bool Account::API::registerAccount() {
    return onAccount<bool>(m_account, [](Account& account) { return account.registerAccount(); });
}

bool Account::API::deregisterAccount() {
    return onAccount<bool>(m_account, [](Account& account) { return account.deregisterAccount(); });
}

BaseAPIPtr Account::API::dial(const Result<Options::Callee>& options) {
    return onAccount<BaseAPIPtr>(m_account, [&options](Account& account) { return account.dial(options); });
}

bool Account::API::heartbeat() {
    return onAccount<bool>(m_account, [](Account& account) { return account.heartbeat(); });
}

bool Account::API::enableRtcpXr(unsigned int interval) {
    // The interval is copied into the work, and the account's own enableRtcpXr decides which
    // values it takes.
    return onAccount<bool>(m_account, [interval](Account& account) { return account.enableRtcpXr(interval); });
}

bool Account::API::disableRtcpXr() {
    return onAccount<bool>(m_account, [](Account& account) { return account.disableRtcpXr(); });
}

void Account::API::fire_stateChanged(const std::string& state) {
    // The new state goes as the event's only argument.
    fireEvent("stateChanged", VariantList{Variant(state)});
}

void Account::API::fire_incomingCall(const BaseAPIPtr& call) {
    fireEvent("incomingCall", VariantList{Variant(call)});
}

void Account::API::fire_heartbeat() {
    // The heartbeat event carries no arguments.
    fireEvent("heartbeat", VariantList());
}

} // namespace W4
