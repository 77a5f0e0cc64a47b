/*
 * Keeps the calls of one environment in a storage that maps each Call's address to its shared
 * pointer and links that call to the engine's call id. The engine's reports arrive by call id;
 * find resolves the id to the stored call, the call is told, and each ending report drops it so
 * the id maps to nothing. Requests go the other way: the call's engine id is looked up and the
 * engine is asked, or CallNotFound is answered. init must run before any report or request, since
 * they use the engine and the account manager it sets.
 */
#include "W4CallManager.h"

#include <vector>

#include <boost/make_shared.hpp>

#include "W4AccountManager.h"
#include "W4Log.h"

namespace W4 {

CallManager::CallManager() {
    W4_TRACE_ENTRY("");
}

CallManager::~CallManager() {
    W4_TRACE_ENTRY("");
}

void CallManager::init(EnvironmentManager::Environment environment) {
    W4_TRACE_ENTRY("");
    m_engine = environment.m_engine;
    m_account_manager = environment.m_accountManager;
}

CallPtr CallManager::createCall(Options::Call::Direction direction, const Engine::CallInfo& info) {
    W4_TRACE_ENTRY("direction = " << static_cast<uint32_t>(direction) << ", info = " << info);
    Options::Call options(direction);
    options.m_caller = info.caller;
    options.m_callee = info.callee;
    options.m_registrar_address = info.registrarAddress;
    options.m_duration = info.duration;
    // shared_from_this requires this manager to be owned by a boost::shared_ptr already.
    CallPtr call = boost::make_shared<Call>(options, shared_from_this());
    // The call is stored before it is linked; find needs both to resolve an id.
    m_storage.store(call.get(), call);
    m_storage.link(*call, info.callId);
    return call;
}

CallPtr CallManager::find(Engine::CallId callId) const {
    Call* call = m_storage.find(callId);
    // Two lookups: the id gives the call's address, and the address gives the shared pointer kept
    // in storage.
    return call ? m_storage.find(call) : CallPtr();
}

void CallManager::drop(const CallPtr& call) {
    // Unlinked first, so identifier() answers nothing for the call from here on.
    m_storage.unlink(*call);
    m_storage.remove(call.get());
}

void CallManager::onIncomingCall(const Engine::CallInfo& info) {
    W4_TRACE_ENTRY("info = " << info);
    if (CallPtr existing = find(info.callId)) {
        // A repeated report of the same incoming call.
        if (existing->isActive() && existing->direction() == "incoming")
            return;
        // The engine reuses the ids of its ended calls: the call still linked
        // to this one is over, and the new call takes its place.
        existing->onFinished();
        // Dropping the old call frees the id before the new call is linked to it.
        drop(existing);
    }
    CallPtr call = createCall(Options::Call::Direction::Incoming, info);
    // The account that received the call is told of it by the engine's account id.
    m_account_manager->onIncomingCall(info.accountId, call);
}

void CallManager::onAcceptedCall(Engine::CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    if (CallPtr call = find(callId))
        call->onAccepted();
}

void CallManager::onDeclinedCall(Engine::CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    if (CallPtr call = find(callId)) {
        // The call hears the report before it is dropped; later reports for this id find nothing.
        call->onDeclined();
        drop(call);
    }
}

void CallManager::onFinishedCall(Engine::CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    if (CallPtr call = find(callId)) {
        call->onFinished();
        drop(call);
    }
}

void CallManager::onFailedCall(Engine::CallId callId, const Status& reason) {
    W4_TRACE_ENTRY("callId = " << callId << ", reason = " << reason);
    if (CallPtr call = find(callId)) {
        // A failure ends the call like a finish, carrying the engine's reason.
        call->onFinished(reason);
        drop(call);
    }
}

void CallManager::onUnsentCall(Engine::CallId callId, const Status& reason) {
    W4_TRACE_ENTRY("callId = " << callId << ", reason = " << reason);
    if (CallPtr call = find(callId)) {
        call->onUnsent(reason);
        drop(call);
    }
}

void CallManager::onRingingCall(Engine::CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    // Ringing leaves the call stored and linked.
    if (CallPtr call = find(callId))
        call->onRinging();
}

void CallManager::onCalleeNotFound(Engine::CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    if (CallPtr call = find(callId)) {
        call->onCalleeNotFound();
        drop(call);
    }
}

Status CallManager::reject(const Call& call, uint32_t reason) {
    W4_TRACE_ENTRY("&call = " << &call << ", reason = " << reason);
    // Empty once the call was dropped or ended by endCall.
    const auto callId = m_storage.identifier(call);
    if (!callId)
        return Status(Status::CallNotFound);
    return m_engine->rejectCall(*callId, reason);
}

Status CallManager::accept(const Call& call) {
    W4_TRACE_ENTRY("&call = " << &call);
    const auto callId = m_storage.identifier(call);
    if (!callId)
        return Status(Status::CallNotFound);
    return m_engine->acceptCall(*callId);
}

Status CallManager::hangup(const Call& call) {
    W4_TRACE_ENTRY("&call = " << &call);
    const auto callId = m_storage.identifier(call);
    if (!callId)
        return Status(Status::CallNotFound);
    return m_engine->hangupCall(*callId);
}

Status CallManager::sendDtmf(const Call& call, const std::string& digits) {
    W4_TRACE_ENTRY("&call = " << &call << ", digits = " << digits);
    const auto callId = m_storage.identifier(call);
    if (!callId)
        return Status(Status::CallNotFound);
    // Characters are checked before the length: "12A" is UnsupportedDtmfFormat, and 32 valid
    // digits give Failure while 31 reach the engine.
    for (char c : digits) {
        if (!((c >= '0' && c <= '9') || c == '*' || c == '#'))
            return Status(Status::UnsupportedDtmfFormat);
    }
    // More than the media stack queues at once is refused whole, on every
    // engine, rather than sent in part.
    if (digits.size() > MaxDtmfDigits)
        return Status(Status::Failure,
                      "at most " + std::to_string(MaxDtmfDigits) + " DTMF digits are sent at a time");
    return m_engine->sendDtmf(*callId, digits);
}

void CallManager::endCall(const CallPtr& call) {
    W4_TRACE_ENTRY("call = " << call.get());
    // The call is ended before it is dropped, so its end still finds its engine id.
    call->end();
    drop(call);
}

void CallManager::endCalls() {
    W4_TRACE_ENTRY("");
    // The active calls are copied out first because endCall removes each one from the storage
    // being listed.
    const std::vector<CallPtr> active = m_storage.elements([](const CallPtr& call) { return call->isActive(); });
    for (const CallPtr& call : active)
        endCall(call);
}

Result<CallPtr> CallManager::dial(const Engine::AccountId& accountId, const Options::Callee& callee) {
    W4_TRACE_ENTRY("accountId = " << accountId << ", callee = " << callee);
    const Result<Engine::CallInfo> made = m_engine->makeCall(accountId, callee);
    if (!made.status().isSuccess())
        return Result<CallPtr>(made.status());
    // An engine that places no outgoing calls answers success without a call.
    if (!made.hasValue())
        return Result<CallPtr>(Status(Status::OutgoingCallCreationFailed));
    // The new outgoing call is stored and linked under the id the engine gave it.
    return Result<CallPtr>(createCall(Options::Call::Direction::Outgoing, made.get()));
}

} // namespace W4
