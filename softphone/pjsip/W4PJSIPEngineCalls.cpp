// The pjsip engine's calls: the call operations, the raisers of the call
// events, and pjsua's call callbacks (incoming call, call state, media state,
// received DTMF).
#include "W4PJSIPEngine.h"
#include "W4PJSIPCallEvents.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <pjsua-lib/pjsua_internal.h>

#include "W4CalleeOptions.h"
#include "W4Log.h"
#include "W4MainLoop.h"
#include "W4PJSIPPrinters.h"
#include "W4Singleton.h"
#include "W4SuaProviderServers.h"
#include "W4SuaAdvanceSoundPort.h"
#include "W4SuaCallOperations.h"
#include "W4SuaOfferCheck.h"
#include "W4SuaPartyText.h"
#include "W4SuaResolver.h"

namespace W4 {

namespace {

boost::shared_ptr<PJSIPEngine> callEngine() {
    return Util::InitableSingleton<PJSIPEngine>::instance();
}


std::string text(const pj_str_t& value) {
    return std::string(value.ptr ? value.ptr : "", value.ptr ? static_cast<std::size_t>(value.slen) : 0);
}

// The engine's call ids. pjsua frees a call's id once it has reported the
// call's end and gives it to a later call, while that report may still wait
// on the main event loop: a report or request naming the call by pjsua's id
// would reach the later call. Each call gets a number of its own instead,
// kept with the call as its pjsua user data from before pjsua reports
// anything of it, and never given to another call.
std::atomic<Engine::CallId> lastCallNumber{0};

Engine::CallId nextCallNumber() {
    Engine::CallId number = ++lastCallNumber;
    while (number <= 0) {
        // After 2^31 calls: numbers start again at 1.
        Engine::CallId expected = number;
        lastCallNumber.compare_exchange_strong(expected, 0);
        number = ++lastCallNumber;
    }
    return number;
}

// The engine's number of the pjsua call, 0 for a call it does not know. On
// pjsua's thread, in a report of the call.
Engine::CallId numberOf(pjsua_call_id callId) {
    return callNumber(pjsua_call_get_user_data(callId));
}

// A call's length, kept when pjsua reports its end: pjsua then frees the
// call, and may give its id to the next call.
struct CallLength {
    Engine::CallId number = 0;
    std::atomic<long> seconds{-1};
};

std::mutex callLengthsMutex;
std::map<pjsua_call_id, std::shared_ptr<CallLength>> callLengths;

// The call's connected time in whole seconds: asked of pjsua while the call
// lasts, its length once it has ended; 0 when pjsua knows no such call, or
// the call of its id is another.
std::function<uint32_t()> obtainDuration(pjsua_call_id callId, Engine::CallId number) {
    const auto length = std::make_shared<CallLength>();
    length->number = number;
    {
        std::lock_guard<std::mutex> lock(callLengthsMutex);
        callLengths[callId] = length;
    }
    return [callId, length]() -> uint32_t {
        const long kept = length->seconds.load();
        if (kept >= 0)
            return static_cast<uint32_t>(kept);
        pjsua_call_info now;
        void* data = nullptr;
        if (w4sua_call_get_info(callId, &now, &data) != PJ_SUCCESS || data != callData(length->number))
            return 0;
        return static_cast<uint32_t>(now.connect_duration.sec);
    };
}

// Keeps the length of a call of that number that pjsua reports ended.
void keepLength(const pjsua_call_info& info, Engine::CallId number) {
    std::lock_guard<std::mutex> lock(callLengthsMutex);
    const auto found = callLengths.find(info.id);
    if (found == callLengths.end())
        return;
    if (number > 0 && found->second->number == number)
        found->second->seconds = static_cast<long>(info.connect_duration.sec);
    callLengths.erase(found);
}

// The transport name for the target URI of a call placed from the account:
// its own transport's type when it has one, else the transport its
// registrar or proxy names (";transport=tls"), else none (UDP).
pj_str_t accountTransportName(const pjsua_acc_config& config, std::string& storage) {
    if (config.transport_id >= 0) {
        pjsua_transport_info info;
        if (pjsua_transport_get_info(config.transport_id, &info) == PJ_SUCCESS) {
            storage = text(info.type_name);
            return pj_str(const_cast<char*>(storage.c_str()));
        }
    }
    std::string uri = text(config.reg_uri);
    if (config.proxy_cnt > 0)
        uri += text(config.proxy[0]);
    for (auto& c : uri)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string key = ";transport=";
    const std::size_t at = uri.find(key);
    if (at != std::string::npos) {
        storage = uri.substr(at + key.size());
        storage = storage.substr(0, storage.find_first_of(";>?"));
        for (auto& c : storage)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
        storage.clear();
    }
    pj_str_t name;
    name.ptr = const_cast<char*>(storage.c_str());
    name.slen = static_cast<pj_ssize_t>(storage.size());
    return name;
}

void onIncomingCallOfPjsua(pjsua_acc_id accountId, pjsua_call_id callId, pjsip_rx_data* rdata) {
    // Any server of the account's provider brings the registrar's calls.
    const std::string registrar = w4sua_provider_of(accountId, rdata);
    W4_TRACE_STATIC("accountId = " << accountId << ", callId = " << callId
                                   << ", getRegistrarAddress(rx_data) = " << registrar);
    pjsua_call_info info;
    const pj_status_t status = pjsua_call_get_info(callId, &info);
    W4_LOG_DEBUG("get call info status = " << status);
    if (status != PJ_SUCCESS)
        return;
    Engine::CallInfo call;
    call.accountId = accountId;
    call.callId = nextCallNumber();
    pjsua_call_set_user_data(callId, callData(call.callId));
    // The From and To as the caller sent them, whole: pjsua's texts of them
    // stop at 256 bytes (W4SuaPartyText.h).
    const std::size_t bound = rdata->msg_info.len > 0 ? static_cast<std::size_t>(rdata->msg_info.len) : 0;
    call.caller = w4sua_party_text(rdata->msg_info.from->uri, bound);
    call.callee = w4sua_party_text(rdata->msg_info.to->uri, bound);
    call.registrarAddress = registrar;
    call.duration = obtainDuration(callId, call.callId);
    // Reported ahead of the 180: a 180 that cannot be sent ends the call,
    // and that end is reported on this thread at once, after the call.
    // Until this callback returns pjsua holds the call, so a request of the
    // client's for it waits for the 180 to be on its way.
    if (const auto engine = callEngine())
        engine->onIncomingCall(call, callId, text(info.call_id));
    pjsua_call_answer(callId, 180, nullptr, nullptr);
}

// The error of a call ended because its remote SDP names an address its
// media cannot use.
Status unusableAnswerError(pjsua_call_id callId) {
    W4_LOG_WARN("call " << callId << " ended: the remote SDP names an address its media cannot use");
    return Status(Status::Failure, w4sua_unusable_answer_error);
}

// Whether the call's other party has answered anything (its dialog has
// the other party's tag). On pjsua's thread, which holds the call.
bool answeredByCallee(pjsua_call_id callId) {
    const pjsip_inv_session* const inv = pjsua_var.calls[callId].inv;
    return !inv || !inv->dlg || !inv->dlg->remote.info || inv->dlg->remote.info->tag.slen > 0;
}

// The error of an outgoing call that ended before its INVITE reached the
// callee, told by the event that ended it: the INVITE's transaction failed
// to send it (its domain did not resolve, no transport of the account can
// carry it, its connection failed) before the callee answered anything, or
// timed out while its domain was still looked up (W4SuaResolver.h), so that
// it never left. Success for any other end: an answer of the callee's, a
// timeout of an INVITE that left. On pjsua's thread, which holds the call
// and the transaction.
Status unsentError(const pjsua_call_info& info, const pjsip_event* event) {
    if (info.role != PJSIP_ROLE_UAC || info.state != PJSIP_INV_STATE_DISCONNECTED || !event ||
        event->type != PJSIP_EVENT_TSX_STATE || answeredByCallee(info.id))
        return Status();
    const pjsip_transaction* const tsx = event->body.tsx_state.tsx;
    if (!tsx || tsx->role != PJSIP_ROLE_UAC || tsx->method.id != PJSIP_INVITE_METHOD ||
        tsx->state != PJSIP_TSX_STATE_TERMINATED)
        return Status();
    std::string details;
    if (event->body.tsx_state.type == PJSIP_EVENT_TRANSPORT_ERROR && tsx->transport_err != PJ_SUCCESS) {
        if (tsx->transport_err == PJ_ERESOLVE || tsx->transport_err == PJLIB_UTIL_EDNS_NXDOMAIN) {
            details = "the callee's domain does not resolve";
        } else {
            char text[PJ_ERR_MSG_SIZE];
            pj_strerror(tsx->transport_err, text, sizeof text);
            details = std::string("the call could not be sent: ") + text;
        }
    } else if (event->body.tsx_state.type == PJSIP_EVENT_TIMER && SuaResolver::awaitsLookup(tsx)) {
        details = "the callee's domain was not resolved in time";
    } else {
        return Status();
    }
    W4_LOG_WARN("call " << info.id << " ended before it reached the callee: " << details);
    return Status(Status::OutgoingCallCreationFailed, details);
}

void onIncomingCallStateChange(PJSIPEngine& engine, const pjsua_call_info& info, Engine::CallId number,
                               bool unusableAnswer) {
    W4_LOG_TRACE("void onIncomingCallStateChange(const pjsua_call_info &) -> (info = " << info << ")");
    const int code = info.last_status;
    if (code == 200 && info.state == PJSIP_INV_STATE_CONFIRMED) {
        W4_LOG_DEBUG("accepted 'in' call: callId = " << info.id);
        engine.onAcceptedCall(number);
    } else if (unusableAnswer) {
        engine.onFailedCall(number, unusableAnswerError(info.id));
    } else if (info.state == PJSIP_INV_STATE_DISCONNECTED && code == 603) {
        W4_LOG_DEBUG("declined by callee 'in' call: callId = " << info.id);
        engine.onDeclinedCall(number);
    } else if (info.state == PJSIP_INV_STATE_DISCONNECTED) {
        W4_LOG_DEBUG("finished 'in' call: callId = " << info.id);
        engine.onFinishedCall(number);
    }
}

void onOutcomingCallStateChange(PJSIPEngine& engine, const pjsua_call_info& info, Engine::CallId number,
                                bool unusableAnswer, const Status& unsent) {
    W4_LOG_TRACE("void onOutcomingCallStateChange(const pjsua_call_info &) -> (info = " << info << ")");
    const int code = info.last_status;
    if ((code == 180 || code == 183) && info.state == PJSIP_INV_STATE_EARLY) {
        W4_LOG_DEBUG("ringing 'out' call: callId = " << info.id);
        engine.onRingingCall(number);
    } else if (code == 200 && info.state == PJSIP_INV_STATE_CONFIRMED) {
        W4_LOG_DEBUG("accepted 'out' call: callId = " << info.id);
        engine.onAcceptedCall(number);
    } else if (info.state == PJSIP_INV_STATE_DISCONNECTED && code == 404) {
        W4_LOG_DEBUG("callee not found: callId = " << info.id);
        engine.onCalleeNotFound(number);
    } else if (unusableAnswer) {
        engine.onFailedCall(number, unusableAnswerError(info.id));
    } else if (!unsent.isSuccess()) {
        engine.onUnsentCall(number, unsent);
    } else if (info.state == PJSIP_INV_STATE_DISCONNECTED) {
        W4_LOG_DEBUG("finished 'out' call: callId = " << info.id);
        engine.onFinishedCall(number);
    }
}

void onCallStateChange(pjsua_call_id callId, pjsip_event* event) {
    W4_TRACE_STATIC("callId = " << callId);
    const auto engine = callEngine();
    if (!engine)
        return;
    pjsua_call_info info;
    if (pjsua_call_get_info(callId, &info) != PJ_SUCCESS) {
        W4_LOG_ERROR("Unable to retreive call info: call id " << callId);
        pjsua_call_hangup(callId, 489, nullptr, nullptr);
        return;
    }
    W4_LOG_DEBUG("Call info: " << info);
    const Engine::CallId number = numberOf(callId);
    if (info.state == PJSIP_INV_STATE_DISCONNECTED) {
        keepLength(info, number);
        engine->toneGenerators().detach(callId);
        engine->dtmfSender().forget(callId, callData(number));
        engine->onCallEnded(number, callId, info.acc_id, text(info.call_id));
    }
    else if (info.state == PJSIP_INV_STATE_CONFIRMED) {
        w4sua_offer_check_end_if_answer_unusable(callId);
        // A fresh pair: a pair left over from an earlier call of this id
        // must not be reused.
        engine->toneGenerators().detach(callId);
    }
    // A call the engine gave no number (pjsua refused it before the
    // service heard of it) has nobody to tell.
    const bool unusableAnswer = w4sua_offer_check_ended_for_answer(&info, event);
    if (number > 0 && info.role == PJSIP_ROLE_UAS)
        onIncomingCallStateChange(*engine, info, number, unusableAnswer);
    else if (number > 0 && info.role == PJSIP_ROLE_UAC)
        onOutcomingCallStateChange(*engine, info, number, unusableAnswer, unsentError(info, event));
    // The pair is made once the call's acceptance is on its way, which it
    // need not wait for: digits received later are handled on this thread
    // after it, and digits sent meanwhile make it themselves (sendDtmf).
    if (info.state == PJSIP_INV_STATE_CONFIRMED)
        engine->toneGenerators().attach(callId);
}

void onCallMediaStateChange(pjsua_call_id callId) {
    W4_TRACE_STATIC("callId = " << callId);
    // An answer (in an ACK or a 2xx) naming an address the media cannot
    // use: pjsua started a silent stream, so the call ends with its error.
    if (w4sua_offer_check_end_if_answer_unusable(callId))
        return;
    if (const auto engine = callEngine())
        engine->onActivatedMediaForCall(callId);
}

void onDtmfDigit(pjsua_call_id callId, int digit) {
    W4_TRACE_STATIC("callId = " << callId << ", digit = " << digit);
    const auto engine = callEngine();
    if (!engine)
        return;
    if (const auto pair = engine->toneGenerators().find(callId)) {
        const char text[2] = {static_cast<char>(digit), '\0'};
        pair->received.play(text);
    }
}

// Why digits were not sent, in the words both engines use
// (w4sua_call_dtmf_strerror()).
Status dtmfRefusal(pj_status_t status) {
    char buffer[PJ_ERR_MSG_SIZE];
    const pj_str_t text = w4sua_call_dtmf_strerror(status, buffer, sizeof buffer);
    return Status(Status::Failure, std::string(text.ptr, static_cast<size_t>(text.slen)));
}

} // namespace

std::pair<std::string, std::string> getLocalAndRemoteUsername(const pjsua_call_info& info) {
    return std::make_pair(text(info.local_info), text(info.remote_info));
}

void* callData(Engine::CallId number) {
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(number));
}

Engine::CallId callNumber(void* data) {
    return static_cast<Engine::CallId>(reinterpret_cast<std::intptr_t>(data));
}

void installCallCallbacks(pjsua_callback& callbacks) {
    callbacks.on_incoming_call = &onIncomingCallOfPjsua;
    callbacks.on_call_state = &onCallStateChange;
    callbacks.on_call_media_state = &onCallMediaStateChange;
    callbacks.on_dtmf_digit = &onDtmfDigit;
}

const PJSIPEngine::CallEntry* PJSIPEngine::callEntry(CallId callId) const {
    const auto found = m_calls.find(callId);
    return found == m_calls.end() ? nullptr : &found->second;
}

Status PJSIPEngine::acceptCall(const CallId& callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    // A call whose end pjsua has reported: that report, which follows,
    // ends it as it ended on the wire.
    const CallEntry* const entry = callEntry(callId);
    if (!entry)
        return Status();
    pjsua_call_info info;
    void* data = nullptr;
    pj_status_t status = w4sua_call_get_info(entry->pjsuaId, &info, &data);
    // The caller's CANCEL crossed the answer: the call's end, which
    // follows, ends it as it ended on the wire. pjsua frees the call as soon
    // as it has told of that end, so the answer may find it gone already,
    // or its id given to a later call, which carries another number.
    if (status == PJSIP_ESESSIONTERMINATED || (status == PJ_SUCCESS && data != callData(callId)))
        return Status();
    if (status != PJ_SUCCESS)
        return pjStatusToStatus(Status::Failure, status);
    if (info.state == PJSIP_INV_STATE_DISCONNECTED)
        return Status();
    if (info.state != PJSIP_INV_STATE_EARLY)
        return Status(Status::Failure);
    // The answer waits for the call while pjsua's thread holds it, which
    // may end it meanwhile and give its id to a later call: it is made only
    // to the call of this number.
    status = w4sua_call_answer(entry->pjsuaId, callData(callId), 200);
    if (status == PJSIP_ESESSIONTERMINATED)
        return Status();
    if (status != PJ_SUCCESS)
        return pjStatusToStatus(Status::Failure, status);
    return Status();
}

// The user's end of the call wins even while pjsua's thread is busy with
// it (W4SuaCallOperations.h): its media stops at once, the BYE or final answer
// leaves once that thread is free, and the client hears of the end now
// (what pjsua reports later finds the call gone). A call that has ended
// meanwhile is left to its end's report, which follows.
Status PJSIPEngine::hangupCall(const CallId& callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    const CallEntry* const entry = callEntry(callId);
    if (!entry)
        return Status();
    pj_bool_t deferred = PJ_FALSE;
    const pj_status_t status = w4sua_call_end(entry->pjsuaId, callData(callId), 200, &deferred);
    if (status == PJSIP_ESESSIONTERMINATED)
        return Status();
    if (status != PJ_SUCCESS)
        return pjStatusToStatus(Status::Failure, status);
    if (deferred)
        onFinishedCall(callId);
    return Status();
}

Status PJSIPEngine::rejectCall(const CallId& callId, uint32_t reason) {
    W4_TRACE_ENTRY("callId = " << callId << ", reason = " << reason);
    const CallEntry* const entry = callEntry(callId);
    if (!entry)
        return Status();
    pj_bool_t deferred = PJ_FALSE;
    const pj_status_t status = w4sua_call_end(entry->pjsuaId, callData(callId), reason, &deferred);
    if (status == PJSIP_ESESSIONTERMINATED)
        return Status();
    if (status != PJ_SUCCESS)
        return pjStatusToStatus(Status::Failure, status);
    // An end made at once has been reported by pjsua already: a second
    // report, made after pjsua's lock is let go of, could find the call's id
    // given to a new incoming call and end that one instead.
    if (!deferred)
        return Status();
    // A decline of an incoming call that waits for pjsua's thread ends now
    // as its 603 ends the call once sent (onIncomingCallStateChange): the
    // call's report that follows finds it gone.
    if (reason == 603 && entry->incoming)
        onDeclinedCall(callId);
    else
        onFinishedCall(callId);
    return Status();
}

Status PJSIPEngine::sendDtmf(const CallId& callId, const std::string& data) {
    W4_TRACE_ENTRY("callId = " << callId << ", data = " << data);
    const CallEntry* const known = callEntry(callId);
    if (!known)
        return Status(Status::Failure);
    const CallEntry entry = *known;
    // The digits of an ended call go nowhere, not to a later call that
    // pjsua gave its id.
    void* const number = callData(callId);
    if (!w4sua_call_is(entry.pjsuaId, number))
        return Status(Status::Failure);
    // A session that cannot carry the digits refuses them now, as the
    // counterpath engine's helper judges them, also while a renegotiation
    // would keep them waiting: the answer never says they were sent when
    // they are only dropped later. The sender judges and sends under one
    // hold of the call (w4sua_call_dial_dtmf()).
    const pj_status_t status = m_dtmfSender.send(entry.pjsuaId, number, data);
    if (w4sua_call_dtmf_verdict(status))
        return dtmfRefusal(status);
    // The pair is shared: a call torn down meanwhile on pjsua's thread
    // cannot free it under this play. A confirmed call whose pair pjsua's
    // thread has not made yet gets it here, unless pjsua's thread dropped
    // the call's pair meanwhile: the mark is taken before the call is seen
    // confirmed, so a hang-up handled at any point after it keeps the pair
    // made here out of the table.
    const PJSIPToneGeneratorTable::Mark mark = m_toneGenerators.mark(entry.pjsuaId);
    auto pair = m_toneGenerators.find(entry.pjsuaId);
    pjsua_call_info info;
    void* current = nullptr;
    if (!pair && w4sua_call_get_info(entry.pjsuaId, &info, &current) == PJ_SUCCESS &&
        info.state == PJSIP_INV_STATE_CONFIRMED && current == number)
        pair = m_toneGenerators.attachUnlessDroppedSince(entry.pjsuaId, mark);
    if (pair)
        pair->sent.play(data.c_str());
    if (status != PJ_SUCCESS)
        return dtmfRefusal(status);
    return Status();
}

Result<Engine::CallInfo> PJSIPEngine::makeCall(const AccountId& accountId, const Options::Callee& callee) {
    W4_TRACE_ENTRY("accountId = " << accountId << ", callee = " << callee);
    CallInfo call;
    call.accountId = accountId;
    call.callId = nextCallNumber();
    pjsua_call_setting setting;
    pjsua_call_setting_default(&setting);
    pj_pool_t* pool = pjsua_pool_create("w4-acc-get-config-pool", 1000, 1000);
    pjsua_acc_config config;
    pj_status_t status = pool ? pjsua_acc_get_config(accountId, pool, &config) : PJ_ENOMEM;
    pjsua_call_id callId = PJSUA_INVALID_ID;
    if (status == PJ_SUCCESS) {
        std::string transportName;
        const pj_str_t transport = accountTransportName(config, transportName);
        const std::string target = packURI(callee.m_username, callee.m_domain, transport);
        pj_str_t uri = pj_str(const_cast<char*>(target.c_str()));
        // The call carries its number from before pjsua reports anything
        // of it.
        status = pjsua_call_make_call(accountId, &uri, &setting, callData(call.callId), nullptr, &callId);
    }
    if (status == PJ_SUCCESS) {
        pjsua_call_info info;
        void* data = nullptr;
        status = w4sua_call_get_info(callId, &info, &data);
        // The call may have ended already on pjsua's thread, and its id gone
        // to a later call: the info is this call's only while the id still
        // carries this call's number, which no other call is given.
        if (status == PJ_SUCCESS && data != callData(call.callId))
            status = PJSIP_ESESSIONTERMINATED;
        W4_LOG_DEBUG("pjsua_call_get_info: status = " << status << ", accountId = " << accountId
                                                       << ", callId = " << callId);
        if (status == PJ_SUCCESS) {
            const auto parties = getLocalAndRemoteUsername(info);
            call.caller = parties.first;
            call.callee = parties.second;
            call.duration = obtainDuration(callId, call.callId);
            m_calls[call.callId].pjsuaId = callId;
        }
    }
    W4_LOG_DEBUG("pjsua_call_make_call: status = " << status << ", accountId = " << accountId
                                                    << ", callId = " << callId << ", number = " << call.callId);
    if (pool)
        pj_pool_release(pool);
    if (status != PJ_SUCCESS)
        return Result<CallInfo>(pjStatusToStatus(Status::OutgoingCallCreationFailed, status));
    return Result<CallInfo>(call);
}

// The call is noted on the main event loop just ahead of its report, which
// the service may answer at once (a second call is declined), and forgotten
// after its end's report (onCallEnded).
void PJSIPEngine::onIncomingCall(CallInfo info, pjsua_call_id pjsuaId, const std::string& sipCallId) {
    W4_TRACE_ENTRY("info.callId = " << info.callId << ", pjsuaId = " << pjsuaId << ", sipCallId = " << sipCallId);
    if (const boost::shared_ptr<PJSIPEngine> self = callEngine()) {
        const CallId callId = info.callId;
        asyncWork([self, callId, pjsuaId] {
            CallEntry& entry = self->m_calls[callId];
            entry.pjsuaId = pjsuaId;
            entry.incoming = true;
        });
    }
    callbacks().onIncomingCall(info);
}

void PJSIPEngine::onAcceptedCall(CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    callbacks().onAcceptedCall(callId);
}

void PJSIPEngine::onDeclinedCall(CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    callbacks().onDeclinedCall(callId);
}

void PJSIPEngine::onFinishedCall(CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    callbacks().onFinishedCall(callId);
}

void PJSIPEngine::onFailedCall(CallId callId, const Status& reason) {
    W4_TRACE_ENTRY("callId = " << callId << ", reason = " << reason);
    if (callbacks().onFailedCall)
        callbacks().onFailedCall(callId, reason);
    else
        callbacks().onFinishedCall(callId);
}

void PJSIPEngine::onUnsentCall(CallId callId, const Status& reason) {
    W4_TRACE_ENTRY("callId = " << callId << ", reason = " << reason);
    if (callbacks().onUnsentCall)
        callbacks().onUnsentCall(callId, reason);
    else
        onFailedCall(callId, reason);
}

void PJSIPEngine::onRingingCall(CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    callbacks().onRingingCall(callId);
}

void PJSIPEngine::onCalleeNotFound(CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    callbacks().onCalleeNotFound(callId);
}

void PJSIPEngine::onActivatedMediaForCall(CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    pjsua_call_info info;
    if (pjsua_call_get_info(callId, &info) != PJ_SUCCESS || info.conf_slot < 0)
        return;
    w4sua_advance_audio_conf_connect(0, info.conf_slot);
    w4sua_advance_audio_conf_connect(info.conf_slot, 0);
}

} // namespace W4
