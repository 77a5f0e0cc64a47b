#include "W4PJSIPDtmfSender.h"

#include <pjsua-lib/pjsua_internal.h>

#include "W4Log.h"

namespace W4 {

struct PJSIPDtmfSender::Check {
    PJSIPDtmfSender* sender;
    pjsua_call_id callId;
    std::uint64_t generation;
};

namespace {

pj_status_t dial(pjsua_call_id callId, const std::string& digits) {
    pj_str_t text;
    text.ptr = const_cast<char*>(digits.c_str());
    text.slen = static_cast<pj_ssize_t>(digits.size());
    return pjsua_call_dial_dtmf(callId, &text);
}

} // namespace

bool PJSIPDtmfSender::mediaSettling(pjsua_call_id callId) {
    if (callId < 0 || callId >= static_cast<pjsua_call_id>(PJSUA_MAX_CALLS))
        return false;
    PJSUA_LOCK();
    const pjsua_call& call = pjsua_var.calls[callId];
    // A re-INVITE check pjsua has scheduled after the last media update, or
    // an exchange whose answer has not come yet.
    bool settling = call.reinv_timer.id != PJ_FALSE;
    if (call.inv && call.inv->neg)
        settling = settling || pjmedia_sdp_neg_get_state(call.inv->neg) != PJMEDIA_SDP_NEG_STATE_DONE;
    PJSUA_UNLOCK();
    return settling;
}

pj_status_t PJSIPDtmfSender::send(pjsua_call_id callId, const std::string& digits) {
    // Digits go out in the order asked for, whichever thread sends them.
    // pjsua's lock is never taken under the table's: pjsua may call forget
    // with its own held.
    std::lock_guard<std::mutex> sending(m_sendMutex);
    const bool settling = mediaSettling(callId);
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto waiting = m_waiting.find(callId);
        if (waiting != m_waiting.end()) {
            // Behind the digits already waiting, within the stream's queue.
            if (waiting->second.digits.size() + digits.size() >= MaxQueuedDigits)
                return PJ_ETOOMANY;
            waiting->second.digits += digits;
            return PJ_SUCCESS;
        }
        if (settling && digits.size() >= MaxQueuedDigits)
            return PJ_ETOOMANY;
        if (settling) {
            Waiting& entry = m_waiting[callId];
            entry.digits = digits;
            entry.generation = generation = m_nextGeneration++;
        }
    }
    if (generation != 0) {
        if (schedule(callId, generation)) {
            W4_LOG_DEBUG("call " << callId << ": its media is being renegotiated; the digits wait");
            return PJ_SUCCESS;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waiting.erase(callId);
    }
    return dial(callId, digits);
}

void PJSIPDtmfSender::forget(pjsua_call_id callId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto waiting = m_waiting.find(callId);
    if (waiting == m_waiting.end())
        return;
    W4_LOG_WARN("call " << callId << ": the call has ended; the digits that waited for its media are dropped: "
                        << waiting->second.digits);
    m_waiting.erase(waiting);
}

void PJSIPDtmfSender::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& waiting : m_waiting)
        W4_LOG_WARN("call " << waiting.first << ": pjsua stops; the digits that waited for its media are dropped: "
                            << waiting.second.digits);
    m_waiting.clear();
}

bool PJSIPDtmfSender::schedule(pjsua_call_id callId, std::uint64_t generation) {
    Check* check = new Check{this, callId, generation};
    if (pjsua_schedule_timer2(&PJSIPDtmfSender::onCheck, check, CheckIntervalMs) == PJ_SUCCESS)
        return true;
    delete check;
    return false;
}

void PJSIPDtmfSender::onCheck(void* data) {
    Check* check = static_cast<Check*>(data);
    PJSIPDtmfSender* sender = check->sender;
    const pjsua_call_id callId = check->callId;
    const std::uint64_t generation = check->generation;
    delete check;
    sender->check(callId, generation);
}

void PJSIPDtmfSender::check(pjsua_call_id callId, std::uint64_t generation) {
    std::lock_guard<std::mutex> sending(m_sendMutex);
    bool waitedLongEnough = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto waiting = m_waiting.find(callId);
        // A check of an ended call, or of an earlier wait of this call id.
        if (waiting == m_waiting.end() || waiting->second.generation != generation)
            return;
        waitedLongEnough = ++waiting->second.checks * CheckIntervalMs >= MaxWaitMs;
    }
    if (!waitedLongEnough && mediaSettling(callId) && schedule(callId, generation))
        return;
    std::string digits;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto waiting = m_waiting.find(callId);
        if (waiting == m_waiting.end() || waiting->second.generation != generation)
            return;
        digits = waiting->second.digits;
        m_waiting.erase(waiting);
    }
    const pj_status_t status = dial(callId, digits);
    if (status != PJ_SUCCESS)
        W4_LOG_WARN("call " << callId << ": the digits that waited for its media could not be sent, status = "
                            << status);
}

} // namespace W4
