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
#include "W4SuaAdvanceSoundPort.h"
#include "W4SuaCallEnd.h"
#include "W4SuaOfferCheck.h"

namespace W4 {

namespace {

boost::shared_ptr<PJSIPEngine> callEngine() {
    return Util::InitableSingleton<PJSIPEngine>::instance();
}

std::string registrarAddressOf(const pjsip_rx_data* rdata) {
    if (!rdata)
        return std::string();
    std::ostringstream text;
    text << rdata->pkt_info.src_name << ":" << rdata->pkt_info.src_port;
    return text.str();
}

std::string text(const pj_str_t& value) {
    return std::string(value.ptr ? value.ptr : "", value.ptr ? static_cast<std::size_t>(value.slen) : 0);
}

// A call's length, kept when pjsua reports its end: pjsua then frees the
// call, and may give its id to the next call.
struct CallLength {
    std::string sipCallId;
    bool incoming = false;
    std::atomic<long> seconds{-1};
};

std::mutex callLengthsMutex;
std::map<pjsua_call_id, std::shared_ptr<CallLength>> callLengths;

// The call's connected time in whole seconds: asked of pjsua while the call
// lasts, its length once it has ended; 0 when pjsua knows no such call.
std::function<uint32_t()> obtainDuration(Engine::CallId callId, const pjsua_call_info& info) {
    const auto length = std::make_shared<CallLength>();
    length->sipCallId = text(info.call_id);
    length->incoming = info.role == PJSIP_ROLE_UAS;
    {
        std::lock_guard<std::mutex> lock(callLengthsMutex);
        callLengths[static_cast<pjsua_call_id>(callId)] = length;
    }
    return [callId, length]() -> uint32_t {
        const long kept = length->seconds.load();
        if (kept >= 0)
            return static_cast<uint32_t>(kept);
        pjsua_call_info now;
        if (pjsua_call_get_info(static_cast<pjsua_call_id>(callId), &now) != PJ_SUCCESS ||
            text(now.call_id) != length->sipCallId)
            return 0;
        return static_cast<uint32_t>(now.connect_duration.sec);
    };
}

// Keeps the length of a call that pjsua reports ended.
void keepLength(const pjsua_call_info& info) {
    std::lock_guard<std::mutex> lock(callLengthsMutex);
    const auto found = callLengths.find(info.id);
    if (found == callLengths.end())
        return;
    if (found->second->sipCallId == text(info.call_id))
        found->second->seconds = static_cast<long>(info.connect_duration.sec);
    callLengths.erase(found);
}

// The SIP Call-ID noted for the call the client knows by this id; empty
// when there is none.
const char* sipCallIdOf(const std::map<Engine::CallId, std::string>& sipCallIds, Engine::CallId callId) {
    const auto found = sipCallIds.find(callId);
    return found == sipCallIds.end() ? "" : found->second.c_str();
}

// Whether the call of this id, not yet reported ended, came in. Asks
// nothing of pjsua, so it never waits for pjsua's thread.
bool isIncoming(pjsua_call_id callId) {
    std::lock_guard<std::mutex> lock(callLengthsMutex);
    const auto found = callLengths.find(callId);
    return found != callLengths.end() && found->second->incoming;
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
    const std::string registrar = registrarAddressOf(rdata);
    W4_TRACE_STATIC("accountId = " << accountId << ", callId = " << callId
                                   << ", getRegistrarAddress(rx_data) = " << registrar);
    pjsua_call_info info;
    const pj_status_t status = pjsua_call_get_info(callId, &info);
    W4_LOG_DEBUG("get call info status = " << status);
    if (status != PJ_SUCCESS)
        return;
    Engine::CallInfo call;
    call.accountId = accountId;
    call.callId = callId;
    const auto parties = getLocalAndRemoteUsername(info);
    call.caller = parties.second;
    call.callee = parties.first;
    call.registrarAddress = registrar;
    call.duration = obtainDuration(callId, info);
    pjsua_call_answer(callId, 180, nullptr, nullptr);
    if (const auto engine = callEngine())
        engine->onIncomingCall(call, text(info.call_id));
}

// The error of a call ended because its remote SDP names an address its
// media cannot use.
Status unusableAnswerError(pjsua_call_id callId) {
    W4_LOG_WARN("call " << callId << " ended: the remote SDP names an address its media cannot use");
    return Status(Status::Failure, w4sua_unusable_answer_error);
}

void onIncomingCallStateChange(PJSIPEngine& engine, const pjsua_call_info& info, bool unusableAnswer) {
    W4_LOG_TRACE("void onIncomingCallStateChange(const pjsua_call_info &) -> (info = " << info << ")");
    const int code = info.last_status;
    if (code == 200 && info.state == PJSIP_INV_STATE_CONFIRMED) {
        W4_LOG_DEBUG("accepted 'in' call: callId = " << info.id);
        engine.onAcceptedCall(info.id);
    } else if (unusableAnswer) {
        engine.onFailedCall(info.id, unusableAnswerError(info.id));
    } else if (info.state == PJSIP_INV_STATE_DISCONNECTED && code == 603) {
        W4_LOG_DEBUG("declined by callee 'in' call: callId = " << info.id);
        engine.onDeclinedCall(info.id);
    } else if (info.state == PJSIP_INV_STATE_DISCONNECTED) {
        W4_LOG_DEBUG("finished 'in' call: callId = " << info.id);
        engine.onFinishedCall(info.id);
    }
}

void onOutcomingCallStateChange(PJSIPEngine& engine, const pjsua_call_info& info, bool unusableAnswer) {
    W4_LOG_TRACE("void onOutcomingCallStateChange(const pjsua_call_info &) -> (info = " << info << ")");
    const int code = info.last_status;
    if ((code == 180 || code == 183) && info.state == PJSIP_INV_STATE_EARLY) {
        W4_LOG_DEBUG("ringing 'out' call: callId = " << info.id);
        engine.onRingingCall(info.id);
    } else if (code == 200 && info.state == PJSIP_INV_STATE_CONFIRMED) {
        W4_LOG_DEBUG("accepted 'out' call: callId = " << info.id);
        engine.onAcceptedCall(info.id);
    } else if (info.state == PJSIP_INV_STATE_DISCONNECTED && code == 404) {
        W4_LOG_DEBUG("callee not found: callId = " << info.id);
        engine.onCalleeNotFound(info.id);
    } else if (unusableAnswer) {
        engine.onFailedCall(info.id, unusableAnswerError(info.id));
    } else if (info.state == PJSIP_INV_STATE_DISCONNECTED) {
        W4_LOG_DEBUG("finished 'out' call: callId = " << info.id);
        engine.onFinishedCall(info.id);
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
    if (info.state == PJSIP_INV_STATE_DISCONNECTED) {
        keepLength(info);
        engine->toneGenerators().detach(callId);
        engine->dtmfSender().forget(callId);
        engine->onCallEnded(callId, info.acc_id, text(info.call_id));
    }
    else if (info.state == PJSIP_INV_STATE_CONFIRMED) {
        w4sua_call_end_if_answer_unusable(callId);
        // A fresh pair: a pair left over from an earlier call of this id
        // must not be reused.
        engine->toneGenerators().detach(callId);
    }
    if (info.role == PJSIP_ROLE_UAS)
        onIncomingCallStateChange(*engine, info, w4sua_call_ended_for_answer(&info, event));
    else if (info.role == PJSIP_ROLE_UAC)
        onOutcomingCallStateChange(*engine, info, w4sua_call_ended_for_answer(&info, event));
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
    if (w4sua_call_end_if_answer_unusable(callId))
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

} // namespace

std::pair<std::string, std::string> getLocalAndRemoteUsername(const pjsua_call_info& info) {
    return std::make_pair(text(info.local_info), text(info.remote_info));
}

void installCallCallbacks(pjsua_callback& callbacks) {
    callbacks.on_incoming_call = &onIncomingCallOfPjsua;
    callbacks.on_call_state = &onCallStateChange;
    callbacks.on_call_media_state = &onCallMediaStateChange;
    callbacks.on_dtmf_digit = &onDtmfDigit;
}

Status PJSIPEngine::acceptCall(const CallId& callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    pjsua_call_info info;
    pj_status_t status = pjsua_call_get_info(callId, &info);
    // The caller's CANCEL crossed the answer: the call's end, which
    // follows, ends it as it ended on the wire. pjsua frees the call as soon
    // as it has told of that end, so the answer may find it gone already.
    if (status == PJSIP_ESESSIONTERMINATED)
        return Status();
    if (status != PJ_SUCCESS)
        return pjStatusToStatus(Status::Failure, status);
    if (info.state == PJSIP_INV_STATE_DISCONNECTED)
        return Status();
    if (info.state != PJSIP_INV_STATE_EARLY)
        return Status(Status::Failure);
    status = pjsua_call_answer(callId, 200, nullptr, nullptr);
    if (status == PJSIP_ESESSIONTERMINATED)
        return Status();
    if (status != PJ_SUCCESS)
        return pjStatusToStatus(Status::Failure, status);
    return Status();
}

// The user's end of the call wins even while pjsua's thread is busy with
// it (W4SuaCallEnd.h): its media stops at once, the BYE or final answer
// leaves once that thread is free, and the client hears of the end now
// (what pjsua reports later finds the call gone). A call that has ended
// meanwhile is left to its end's report, which follows.
Status PJSIPEngine::hangupCall(const CallId& callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    pj_bool_t deferred = PJ_FALSE;
    const pj_status_t status = w4sua_call_end(callId, sipCallIdOf(m_sipCallIds, callId), 200, &deferred);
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
    pj_bool_t deferred = PJ_FALSE;
    const pj_status_t status = w4sua_call_end(callId, sipCallIdOf(m_sipCallIds, callId), reason, &deferred);
    if (status == PJSIP_ESESSIONTERMINATED)
        return Status();
    if (status != PJ_SUCCESS)
        return pjStatusToStatus(Status::Failure, status);
    // A decline of an incoming call that waits for pjsua's thread ends now
    // as its 603 ends the call once sent (onIncomingCallStateChange): the
    // call's report that follows finds it gone.
    if (deferred && reason == 603 && isIncoming(static_cast<pjsua_call_id>(callId)))
        onDeclinedCall(callId);
    else
        onFinishedCall(callId);
    return Status();
}

Status PJSIPEngine::sendDtmf(const CallId& callId, const std::string& data) {
    W4_TRACE_ENTRY("callId = " << callId << ", data = " << data);
    const pj_status_t status = m_dtmfSender.send(callId, data);
    // The pair is shared: a call torn down meanwhile on pjsua's thread
    // cannot free it under this play. A confirmed call whose pair pjsua's
    // thread has not made yet gets it here, unless pjsua's thread dropped
    // the call's pair meanwhile: the mark is taken before the call is seen
    // confirmed, so a hang-up handled at any point after it keeps the pair
    // made here out of the table.
    const PJSIPToneGeneratorTable::Mark mark = m_toneGenerators.mark(callId);
    auto pair = m_toneGenerators.find(callId);
    pjsua_call_info info;
    if (!pair && pjsua_call_get_info(callId, &info) == PJ_SUCCESS && info.state == PJSIP_INV_STATE_CONFIRMED)
        pair = m_toneGenerators.attachUnlessDroppedSince(callId, mark);
    if (pair)
        pair->sent.play(data.c_str());
    if (status != PJ_SUCCESS)
        return pjStatusToStatus(Status::Failure, status);
    return Status();
}

Result<Engine::CallInfo> PJSIPEngine::makeCall(const AccountId& accountId, const Options::Callee& callee) {
    W4_TRACE_ENTRY("accountId = " << accountId << ", callee = " << callee);
    CallInfo call;
    call.accountId = accountId;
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
        status = pjsua_call_make_call(accountId, &uri, &setting, nullptr, nullptr, &callId);
    }
    if (status == PJ_SUCCESS) {
        pjsua_call_info info;
        status = pjsua_call_get_info(callId, &info);
        W4_LOG_DEBUG("pjsua_call_get_info: status = " << status << ", accountId = " << accountId
                                                       << ", callId = " << callId);
        if (status == PJ_SUCCESS) {
            const auto parties = getLocalAndRemoteUsername(info);
            call.caller = parties.first;
            call.callee = parties.second;
            call.duration = obtainDuration(callId, info);
            m_sipCallIds[callId] = text(info.call_id);
        }
    }
    W4_LOG_DEBUG("pjsua_call_make_call: status = " << status << ", accountId = " << accountId
                                                    << ", callId = " << callId);
    if (pool)
        pj_pool_release(pool);
    if (status != PJ_SUCCESS)
        return Result<CallInfo>(pjStatusToStatus(Status::OutgoingCallCreationFailed, status));
    call.callId = callId;
    return Result<CallInfo>(call);
}

// The call's Call-ID is noted on the main event loop just ahead of its
// report, which the service may answer at once (a second call is declined).
// The end of the call that held the id before was reported ahead of both
// (pjsua reports a call's end before it frees its id), so an end asked for
// that call, until its report drops it, finds its own Call-ID.
void PJSIPEngine::onIncomingCall(CallInfo info, const std::string& sipCallId) {
    W4_TRACE_ENTRY("info.callId = " << info.callId << ", sipCallId = " << sipCallId);
    if (const boost::shared_ptr<PJSIPEngine> self = callEngine()) {
        const CallId callId = info.callId;
        asyncWork([self, callId, sipCallId] { self->m_sipCallIds[callId] = sipCallId; });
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
