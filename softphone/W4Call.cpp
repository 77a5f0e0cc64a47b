#include "W4Call.h"

#include <map>

#include "W4CallAPI.h"
#include "W4CallManager.h"
#include "W4Log.h"

namespace W4 {

namespace {

const std::string& stateName(Call::State state) {
    static const std::map<Call::State, std::string> names = {
        {Call::Calling, "calling"},   {Call::Ringing, "ringing"},   {Call::Accepting, "accepting"},
        {Call::Accepted, "accepted"}, {Call::Finished, "finished"}, {Call::Missed, "missed"},
        {Call::Failed, "failed"},
    };
    static const std::string unknown = "unknown";
    const auto found = names.find(state);
    return found == names.end() ? unknown : found->second;
}

// SIP status codes of the rejections.
constexpr uint32_t Decline = 603;
constexpr uint32_t Forbidden = 403;
constexpr uint32_t TryAnotherAccount = 499;

} // namespace

Call::Call(const Options::Call& options, boost::shared_ptr<CallManager> manager)
    : m_options(options),
      m_state(options.m_direction == Options::Call::Direction::Incoming ? Ringing : Calling),
      m_manager(manager) {
    W4_TRACE_ENTRY("options = " << options << ", manager = " << manager.get());
}

Call::~Call() {
    W4_TRACE_ENTRY("");
}

boost::shared_ptr<Call::API> Call::api() {
    W4_TRACE_ENTRY("");
    if (!m_api)
        m_api = API::create(shared_from_this());
    return m_api;
}

std::string Call::caller() const {
    W4_TRACE_ENTRY("m_options.m_caller = " << m_options.m_caller);
    return m_options.m_caller;
}

std::string Call::callee() const {
    W4_TRACE_ENTRY("m_options.m_callee = " << m_options.m_callee);
    return m_options.m_callee;
}

std::string Call::direction() const {
    W4_TRACE_ENTRY("m_options.m_direction = " << static_cast<uint32_t>(m_options.m_direction));
    switch (m_options.m_direction) {
    case Options::Call::Direction::Incoming:
        return "incoming";
    case Options::Call::Direction::Outgoing:
        return "outcoming";
    }
    return "unknown";
}

std::string Call::state() const {
    W4_TRACE_ENTRY("m_state = " << m_state);
    return stateName(m_state);
}

JsError Call::error() const {
    W4_TRACE_ENTRY("m_last_result = " << m_last_result);
    return m_last_result.error();
}

uint32_t Call::duration() const {
    W4_TRACE_ENTRY("");
    return m_options.m_duration();
}

const std::string& Call::registrarAddress() const {
    W4_TRACE_ENTRY("m_options.m_registrar_address = " << m_options.m_registrar_address);
    return m_options.m_registrar_address;
}

const ContextId& Call::contextId() const {
    return m_context_id;
}

bool Call::isActive() const {
    W4_TRACE_ENTRY("m_state = " << m_state);
    return m_state == Calling || m_state == Ringing || m_state == Accepting || m_state == Accepted;
}

bool Call::accept() {
    W4_TRACE_ENTRY("m_state = " << m_state);
    if (m_state != Ringing)
        return false;
    setState(Accepting);
    m_last_result = m_manager->accept(*this);
    return checkResult(m_last_result);
}

bool Call::reject(uint32_t reason) {
    W4_TRACE_ENTRY("m_state = " << m_state << ", reason = " << reason);
    if (m_state != Calling && m_state != Ringing && m_state != Accepting)
        return false;
    m_refused = true;
    m_last_result = m_manager->reject(*this, reason);
    return checkResult(m_last_result);
}

bool Call::decline() {
    W4_TRACE_ENTRY("");
    return reject(Decline);
}

bool Call::forbid() {
    W4_TRACE_ENTRY("");
    return reject(Forbidden);
}

bool Call::tryAnotherAccount() {
    W4_TRACE_ENTRY("");
    return reject(TryAnotherAccount);
}

bool Call::hangup() {
    W4_TRACE_ENTRY("m_state = " << m_state);
    if (m_state != Accepted)
        return false;
    m_last_result = m_manager->hangup(*this);
    return checkResult(m_last_result);
}

bool Call::sendDtmf(const std::string& digits) {
    W4_TRACE_ENTRY("m_state = " << m_state << ", digits = " << digits);
    // Only an accepted call sends digits; in any other state the answer is
    // false and the error stays as it was, as for every other action. The
    // engines make a call accepted at different moments after its ACK: a
    // client sends digits once it has been told.
    if (m_state != Accepted)
        return false;
    m_last_result = m_manager->sendDtmf(*this, digits);
    return m_last_result.isSuccess();
}

void Call::end() {
    W4_TRACE_ENTRY("m_state = " << m_state);
    if (!isActive())
        return;
    // A call refused already (by the client or the account's rules) waits
    // only for the engine's report of its end.
    Status status;
    if (m_state == Accepted)
        status = m_manager->hangup(*this);
    else if (!m_refused)
        status = m_manager->reject(*this, Decline);
    if (!status.isSuccess())
        W4_LOG_WARN("The engine could not end the call: " << status.what()
                                                          << (status.details().empty() ? "" : ": " + status.details()));
    setState(Finished);
}

void Call::onRinging() {
    W4_TRACE_ENTRY("m_state = " << m_state);
    if (m_state == Calling)
        setState(Ringing);
}

void Call::onAccepted() {
    W4_TRACE_ENTRY("m_state = " << m_state);
    const bool outgoing = m_options.m_direction == Options::Call::Direction::Outgoing;
    // A peer may answer with 200 without any provisional response, so an
    // outgoing call can be accepted straight from "calling".
    if ((outgoing && (m_state == Calling || m_state == Ringing)) || (!outgoing && m_state == Accepting))
        setState(Accepted);
}

void Call::onDeclined() {
    W4_TRACE_ENTRY("m_state = " << m_state);
    // The engine is done with the call whatever its state: it must end here.
    setState(Finished);
}

void Call::onFinished() {
    W4_TRACE_ENTRY("m_state = " << m_state);
    // An incoming call that ends before it was answered, also while the
    // client's "accept" is on its way (the caller's CANCEL crossed it), is
    // a missed call, unless the client refused it meanwhile.
    const bool incoming = m_options.m_direction == Options::Call::Direction::Incoming;
    setState(m_state == Ringing || (incoming && m_state == Accepting && !m_refused) ? Missed : Finished);
}

void Call::onFinished(const Status& reason) {
    W4_TRACE_ENTRY("m_state = " << m_state << ", reason = " << reason);
    m_last_result = reason;
    // An engine that answers the accept before the call can fail (the
    // counterpath engine's SDK) ends it as the engine whose accept fails.
    if (m_state == Accepting && !reason.isSuccess()) {
        setState(Failed);
        return;
    }
    onFinished();
}

void Call::onUnsent(const Status& reason) {
    W4_TRACE_ENTRY("m_state = " << m_state << ", reason = " << reason);
    if (!isActive())
        return;
    m_last_result = reason;
    setState(Failed);
}

void Call::onCalleeNotFound() {
    W4_TRACE_ENTRY("m_state = " << m_state);
    // Ends the call in any active state: a peer may answer 404 after 180.
    if (!isActive())
        return;
    setState(Failed);
    m_last_result = Status(Status::AccountNotFound, m_options.m_callee + " contact is not found on the server");
}

void Call::setContext(const ContextId& contextId) {
    W4_TRACE_ENTRY("contextId = " << contextId);
    m_context_id = contextId;
}

bool Call::checkResult(const Status& status) {
    W4_TRACE_ENTRY("status = " << status);
    if (!status.isSuccess())
        setState(Failed);
    return status.isSuccess();
}

void Call::setState(State newState) {
    W4_TRACE_ENTRY("m_state = " << m_state << ", newState = " << newState);
    if (!isActive() || newState == m_state)
        return;
    m_state = newState;
    if (m_api)
        m_api->fire_stateChanged(stateName(newState));
}

} // namespace W4
