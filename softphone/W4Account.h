#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "W4AccountOptions.h"
#include "W4Call.h"
#include "W4CalleeOptions.h"
#include "W4EntityBase.h"
#include "W4Result.h"
#include "W4Status.h"
#include "W4Variant.h"

namespace W4 {

class AccountManager;

// One SIP account of one client context: its options, its registration state,
// the Status of its last operation, its last call and the client's heartbeat.
// It admits or refuses incoming calls and places outgoing ones; every engine
// operation goes through its account manager. Lives on the main event loop.
class Account : public EntityBase<Account> {
public:
    // The client-facing object, of type "account" (W4AccountAPI.h).
    class API;

    enum State : uint32_t { Unregistered = 0, Registering = 1, Registered = 2 };

    Account(const ContextId& contextId, const Options::Account& options, boost::shared_ptr<AccountManager> manager);
    // Deregisters with force.
    virtual ~Account();

    // The client-facing object, made on first use and kept.
    boost::shared_ptr<API> api();

    std::string username() const;
    std::string domain() const;
    std::string proxy() const;
    std::string state() const;
    JsError error() const;
    // The object of the last admitted or dialled call, or none.
    BaseAPIPtr lastCall() const;
    const Options::Account& options() const;
    const ContextId& contextId() const;

    // Takes the options' other fields while unregistered. A registering or
    // registered account keeps its options, and refuses (Failure, naming
    // them) options whose protocol or SIP or RTP ports differ.
    Status setOptions(const Options::Account& options);

    // Starts the registration of an unregistered account; false when the
    // engine refused the request.
    bool registerAccount();
    // Both always answer true.
    bool deregisterAccount();
    bool deregisterAccount(bool force);
    void setState(State newState);

    // The client's sign of life; always true.
    bool heartbeat();
    // The periodic check: an account whose client sent no heartbeat since
    // the previous check is deregistered, its active call ended first.
    void checkHeartbeat();
    // Ends the account's active call for the service, if it has one.
    void endCall();

    bool hasActiveCall() const;
    // The admission rules of an incoming call.
    void onIncomingCall(const CallPtr& call);
    void fire_incomingCall(boost::shared_ptr<Call> call);

    void onRegistrationSuccess(const std::string& registrarAddress);
    void onRegistrationFailure(const Status& error);
    // The network changed and can carry traffic: an account whose client
    // asked for its registration, and which lost it, registers again.
    void onNetworkChanged();

    // The addresses the account's requests go to, as far as they are known
    // without a name lookup: the registrar that last answered, the proxy or
    // the domain; names are left in for the caller to skip.
    std::vector<std::string> registrarHosts() const;

    // The new call's object, or none with the reason in "error".
    BaseAPIPtr dial(const Result<Options::Callee>& options);

    bool enableRtcpXr(uint32_t interval);
    bool disableRtcpXr();
    Status stopRtcpXr();

private:
    // Registering, then the engine's request; back to unregistered, with the
    // failure logged, when the engine refused it.
    bool startRegistration();
    // A heartbeat check of an unregistered account whose client still wants
    // it registered and keeps it alive: registers it again, at checks ever
    // further apart.
    void retryRegistration();

    boost::shared_ptr<API> m_api;
    Options::Account m_options;
    State m_state;
    Status m_last_result;
    ContextId m_context_id;
    CallPtr m_last_call;
    std::string m_registrar;
    bool m_is_alive;
    // The client asked for the registration and has not deregistered since.
    bool m_registration_wanted = false;
    // Heartbeat checks to wait between such tries, and those waited since
    // the last one.
    unsigned m_checks_between_retries = 1;
    unsigned m_checks_since_retry = 0;
    // The registrar refused the credentials: the account is registered again
    // only when its client asks ("register"), never by itself.
    bool m_credentials_refused = false;
    boost::shared_ptr<AccountManager> m_manager;
};

typedef boost::shared_ptr<Account> AccountPtr;

} // namespace W4
