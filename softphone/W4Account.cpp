#include "W4Account.h"

#include <algorithm>
#include <map>

#include "W4AccountAPI.h"
#include "W4AccountManager.h"
#include "W4CallAPI.h"
#include "W4Log.h"

namespace W4 {

namespace {

const std::string& stateName(Account::State state) {
    static const std::map<Account::State, std::string> names = {
        {Account::Unregistered, "unregistered"},
        {Account::Registering, "registering"},
        {Account::Registered, "registered"},
    };
    static const std::string unknown = "unknown";
    const auto found = names.find(state);
    return found == names.end() ? unknown : found->second;
}

bool sameRange(const boost::optional<Options::Transport::PortRange>& a,
               const boost::optional<Options::Transport::PortRange>& b) {
    if (!a || !b)
        return !a && !b;
    return a->minPort() == b->minPort() && a->range() == b->range();
}

// The names of the options an engine account is made with in which the two
// differ: the protocol and the SIP and RTP port ranges, joined as "a",
// "a and b" or "a, b and c"; empty when they agree.
std::string changedEngineOptions(const Options::Account& current, const Options::Account& wanted) {
    std::vector<std::string> names;
    if (current.m_protocol != wanted.m_protocol)
        names.push_back("protocol");
    if (!sameRange(current.m_sipPortRange, wanted.m_sipPortRange))
        names.push_back("sip ports");
    if (!sameRange(current.m_rtpPortRange, wanted.m_rtpPortRange))
        names.push_back("rtp ports");
    return Options::namesText(names);
}

} // namespace

Account::Account(const ContextId& contextId, const Options::Account& options,
                 boost::shared_ptr<AccountManager> manager)
    : m_options(options),
      m_state(Unregistered),
      m_context_id(contextId),
      m_is_alive(false),
      m_manager(manager) {
    W4_TRACE_ENTRY("contextId = " << contextId << ", options = " << options << ", manager = " << manager.get());
}

Account::~Account() {
    W4_TRACE_ENTRY("");
    deregisterAccount(true);
}

boost::shared_ptr<Account::API> Account::api() {
    W4_TRACE_ENTRY("");
    if (!m_api)
        m_api = API::create(shared_from_this());
    return m_api;
}

std::string Account::username() const {
    W4_TRACE_ENTRY("m_options.m_username = " << m_options.m_username);
    return m_options.m_username;
}

std::string Account::domain() const {
    W4_TRACE_ENTRY("m_options.m_domain = " << m_options.m_domain);
    return m_options.m_domain;
}

std::string Account::proxy() const {
    W4_TRACE_ENTRY("m_options.m_proxy = " << m_options.m_proxy);
    return m_options.m_proxy;
}

std::string Account::state() const {
    W4_TRACE_ENTRY("m_state = " << m_state);
    return stateName(m_state);
}

JsError Account::error() const {
    W4_TRACE_ENTRY("m_last_result = " << m_last_result);
    return m_last_result.error();
}

BaseAPIPtr Account::lastCall() const {
    W4_TRACE_ENTRY("m_last_call = " << m_last_call.get());
    if (!m_last_call)
        return BaseAPIPtr();
    return m_last_call->api();
}

const Options::Account& Account::options() const {
    W4_TRACE_ENTRY("m_options = " << m_options);
    return m_options;
}

const ContextId& Account::contextId() const {
    return m_context_id;
}

Status Account::setOptions(const Options::Account& options) {
    W4_TRACE_ENTRY("m_state = " << m_state << ", options = " << options);
    const std::string changed = changedEngineOptions(m_options, options);
    if (m_state != Unregistered) {
        // The registration goes on with the options it was started with:
        // the client is told so rather than answered as if the new ones held.
        if (changed.empty())
            return Status();
        const Status refused(Status::Failure, "the account is " + stateName(m_state) + ", so its " + changed +
                                                  " cannot change: deregister it first");
        W4_LOG_WARN("Options of " << m_options << " not taken: " << refused.details());
        return refused;
    }
    // An engine account kept after the engine refused a registration request
    // was made with the old options: it goes, so that the next registration
    // makes one with the new options.
    if (!changed.empty() && m_manager->isLinked(*this))
        m_manager->deregisterAccount(*this, true);
    m_options = options;
    return Status();
}

bool Account::registerAccount() {
    W4_TRACE_ENTRY("");
    if (m_state != Unregistered)
        return true;
    W4_LOG_DEBUG("Registration of " << m_options);
    // Also when the request fails to start: a network that cannot carry it
    // now is tried again when it changes, and the request counts as a sign
    // of life until the next check.
    m_registration_wanted = true;
    m_credentials_refused = false;
    m_is_alive = true;
    m_checks_between_retries = 1;
    m_checks_since_retry = 0;
    return startRegistration();
}

bool Account::deregisterAccount() {
    W4_TRACE_ENTRY("");
    return deregisterAccount(false);
}

bool Account::deregisterAccount(bool force) {
    W4_TRACE_ENTRY("m_state = " << m_state << ", force = " << force);
    m_registration_wanted = false;
    if (m_state == Unregistered && !force)
        return true;
    m_last_result = m_manager->deregisterAccount(*this, force);
    setState(Unregistered);
    W4_LOG_DEBUG("Deregistration of " << m_options << ": " << m_last_result.what());
    return true;
}

void Account::setState(State newState) {
    W4_TRACE_ENTRY("m_state = " << m_state << ", newState = " << newState);
    if (newState == Unregistered)
        stopRtcpXr();
    if (newState == m_state)
        return;
    m_state = newState;
    if (m_api)
        m_api->fire_stateChanged(stateName(newState));
    W4_LOG_DEBUG("State of " << m_options << " is changed to " << stateName(newState));
}

bool Account::heartbeat() {
    W4_TRACE_ENTRY("");
    m_is_alive = true;
    return true;
}

void Account::checkHeartbeat() {
    W4_TRACE_ENTRY("m_is_alive = " << m_is_alive);
    const bool wasAlive = m_is_alive;
    m_is_alive = false;
    if (m_state == Unregistered) {
        // A client that keeps its heartbeat keeps the account, and with it
        // a call that outlived the registration: the call's media may still
        // flow, and the client can end it itself.
        if (wasAlive) {
            if (m_registration_wanted && !m_credentials_refused)
                retryRegistration();
            return;
        }
        // A client that stopped its heartbeat no longer wants the account:
        // as a registered one would be deregistered, one the network cost
        // its registration is not registered again when the network returns,
        // and its call is ended.
        m_registration_wanted = false;
        endCall();
        return;
    }
    if (wasAlive) {
        if (m_api)
            m_api->fire_heartbeat();
        return;
    }
    W4_LOG_DEBUG("Account " << m_options << " is not used anymore and will be deregistered");
    // Its call ends with it, at once and first, on every engine.
    endCall();
    deregisterAccount(true);
}

void Account::endCall() {
    if (hasActiveCall())
        m_manager->endCall(m_last_call);
}

bool Account::hasActiveCall() const {
    W4_TRACE_ENTRY("m_last_call = " << m_last_call.get());
    return m_last_call && m_last_call->isActive();
}

void Account::onIncomingCall(const CallPtr& call) {
    W4_TRACE_ENTRY("m_state = " << m_state << ", m_options = " << m_options << ", call = " << call.get());
    if (m_state != Registered) {
        W4_LOG_WARN("Incoming call for unregistered account; declined with request to use another account");
        call->tryAnotherAccount();
        return;
    }
    if (hasActiveCall()) {
        W4_LOG_WARN("Active call is found, declined incoming call");
        call->decline();
        return;
    }
    if (call->registrarAddress() != m_registrar) {
        W4_LOG_WARN("Alien invite from unexpected sip registrar, incoming call is forbidden");
        call->forbid();
        return;
    }
    if (call->callee().find("sip:" + m_options.m_username + "@") == std::string::npos) {
        W4_LOG_WARN("Alien invite to another station id, incoming call is forbidden");
        call->forbid();
        return;
    }
    m_last_call = call;
    call->setContext(m_context_id);
    fire_incomingCall(call);
}

void Account::fire_incomingCall(boost::shared_ptr<Call> call) {
    if (m_api)
        m_api->fire_incomingCall(Args<boost::shared_ptr<Call::API>>::convert(call));
}

void Account::onRegistrationSuccess(const std::string& registrarAddress) {
    W4_TRACE_ENTRY("registrarAddress = " << registrarAddress << ", m_options = " << m_options);
    m_registrar = registrarAddress;
    m_credentials_refused = false;
    m_checks_between_retries = 1;
    m_checks_since_retry = 0;
    setState(Registered);
}

void Account::onRegistrationFailure(const Status& error) {
    W4_TRACE_ENTRY("m_options = " << m_options << ", error = " << error);
    m_last_result = error;
    // A refusal of the credentials is reported once, by this failure; trying
    // them again at each change of the network or heartbeat check would
    // count against the account at the registrar until it locks the account
    // or bans the address. A failure of the network is tried again.
    m_credentials_refused = error.credentialsRefused();
    if (m_credentials_refused)
        W4_LOG_WARN("The registrar refused the credentials of " << m_options
                                                                << "; registered again when the client asks");
    setState(Unregistered);
}

void Account::onNetworkChanged() {
    W4_TRACE_ENTRY("m_state = " << m_state << ", m_registration_wanted = " << m_registration_wanted);
    if (m_state != Unregistered || !m_registration_wanted || m_credentials_refused)
        return;
    W4_LOG_INFO("Registering " << m_options << " again on the changed network");
    startRegistration();
}

void Account::retryRegistration() {
    // One check, then two, four and at most eight between tries: a
    // registrar out of reach for long costs a REGISTER every quarter of an
    // hour at most.
    if (++m_checks_since_retry < m_checks_between_retries)
        return;
    m_checks_since_retry = 0;
    m_checks_between_retries = std::min(m_checks_between_retries * 2, 8u);
    W4_LOG_INFO("Registering " << m_options << " again, its client still using it");
    startRegistration();
}

namespace {

// The host of "host", "host:port", "[v6]:port" or "a:b::c" (an IPv6
// address without a port).
std::string hostOf(const std::string& text) {
    if (!text.empty() && text.front() == '[') {
        const size_t end = text.find(']');
        return end == std::string::npos ? text : text.substr(1, end - 1);
    }
    const size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos)
        return text.substr(0, colon);
    return text;
}

} // namespace

std::vector<std::string> Account::registrarHosts() const {
    std::vector<std::string> hosts;
    if (!m_registrar.empty()) {
        // The engine's "address:port", the address possibly IPv6 unbracketed.
        const size_t colon = m_registrar.rfind(':');
        hosts.push_back(colon == std::string::npos ? m_registrar : m_registrar.substr(0, colon));
    }
    hosts.push_back(hostOf(m_options.m_proxy.empty() ? m_options.m_domain : m_options.m_proxy));
    return hosts;
}

bool Account::startRegistration() {
    setState(Registering);
    m_last_result = m_manager->registerAccount(*this);
    if (m_last_result.isSuccess())
        return true;
    W4_LOG_ERROR("Failed registration of " << m_options << ": " << m_last_result.what());
    setState(Unregistered);
    return false;
}

BaseAPIPtr Account::dial(const Result<Options::Callee>& options) {
    W4_TRACE_ENTRY("options = " << options);
    m_last_result = options.status();
    if (hasActiveCall())
        m_last_result = Status(Status::ActiveCallFound);
    if (!m_last_result.isSuccess())
        return BaseAPIPtr();
    Options::Callee callee = options.get();
    if (callee.m_domain.empty())
        callee.m_domain = m_options.m_domain;
    const Result<CallPtr> made = m_manager->dial(*this, callee);
    m_last_result = made.status();
    if (!m_last_result.isSuccess())
        return BaseAPIPtr();
    m_last_call = made.get();
    m_last_call->setContext(m_context_id);
    return m_last_call->api();
}

bool Account::enableRtcpXr(uint32_t interval) {
    W4_TRACE_ENTRY("interval = " << interval);
    const bool active = m_state == Registering || m_state == Registered;
    const bool changed = !m_options.m_rtcpXr.isEnabled || m_options.m_rtcpXr.interval != interval;
    if (active && changed) {
        m_last_result = m_manager->enableRtcpXr(*this, interval);
        if (m_last_result.isSuccess()) {
            m_options.m_rtcpXr.isEnabled = true;
            m_options.m_rtcpXr.interval = interval;
        }
    }
    return m_last_result.isSuccess();
}

bool Account::disableRtcpXr() {
    W4_TRACE_ENTRY("");
    m_last_result = stopRtcpXr();
    return m_last_result.isSuccess();
}

Status Account::stopRtcpXr() {
    W4_TRACE_ENTRY("");
    m_options.m_rtcpXr.isEnabled = false;
    m_options.m_rtcpXr.interval = 0;
    return m_manager->disableRtcpXr(*this);
}

} // namespace W4
