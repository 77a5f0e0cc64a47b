#include "W4PJSIPDtmfSender.h"

#include <cstdint>
#include <string>

#include <pjsua-lib/pjsua_internal.h>

#include "W4Log.h"
#include "W4SuaCallOperations.h"

namespace W4 {

struct PJSIPDtmfSender::Check {
    PJSIPDtmfSender* sender;
    pjsua_call_id callId;
    std::uint64_t generation;
};

namespace {

// How a call is named in the log: its id, and the number its user data
// carries.
std::string nameOf(pjsua_call_id callId, void* userData) {
    return std::to_string(callId) + " (number " + std::to_string(reinterpret_cast<std::intptr_t>(userData)) + ")";
}

// The digits go only to the call of that user data: pjsua's own
// pjsua_call_dial_dtmf() waits for the call of the id, which pjsua's thread
// may meanwhile end and give to a later call.
pj_status_t dial(pjsua_call_id callId, void* userData, const std::string& digits) {
    pj_str_t text;
    text.ptr = const_cast<char*>(digits.c_str());
    text.slen = static_cast<pj_ssize_t>(digits.size());
    const pj_status_t status = w4sua_call_dial_dtmf(callId, userData, &text);
    if (status == PJSIP_ESESSIONTERMINATED)
        W4_LOG_WARN("call " << nameOf(callId, userData) << " has ended; its digits are dropped: " << digits);
    return status;
}

} // namespace

PJSIPDtmfSender::Media PJSIPDtmfSender::mediaOf(pjsua_call_id callId, void* userData) {
    if (callId < 0 || callId >= static_cast<pjsua_call_id>(PJSUA_MAX_CALLS))
        return Media::Gone;
    PJSUA_LOCK();
    if (!w4sua_call_is(callId, userData)) {
        PJSUA_UNLOCK();
        return Media::Gone;
    }
    const pjsua_call& call = pjsua_var.calls[callId];
    // A re-INVITE check pjsua has scheduled after the last media update, or
    // an exchange whose answer has not come yet.
    bool settling = call.reinv_timer.id != PJ_FALSE;
    if (call.inv && call.inv->neg)
        settling = settling || pjmedia_sdp_neg_get_state(call.inv->neg) != PJMEDIA_SDP_NEG_STATE_DONE;
    PJSUA_UNLOCK();
    return settling ? Media::Settling : Media::Settled;
}

pj_status_t PJSIPDtmfSender::send(pjsua_call_id callId, void* userData, const std::string& digits) {
    // Digits go out in the order asked for, whichever thread sends them.
    // pjsua's lock is never taken under the table's: pjsua may call forget
    // with its own held.
    std::lock_guard<std::mutex> sending(m_sendMutex);
    const Media media = mediaOf(callId, userData);
    if (media == Media::Gone) {
        W4_LOG_WARN("call " << nameOf(callId, userData) << " has ended; its digits are dropped: " << digits);
        return PJSIP_ESESSIONTERMINATED;
    }
    const bool settling = media == Media::Settling;
    bool behind = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto waiting = m_waiting.find(callId);
        behind = waiting != m_waiting.end() && waiting->second.userData == userData;
    }
    // Digits that wait are judged now, on the session as it stands, as those
    // sent at once are (dial): the answer never says that digits the
    // session cannot carry will go out.
    if (settling || behind) {
        const pj_status_t able = w4sua_call_dtmf_status(callId, userData);
        if (able != PJ_SUCCESS)
            return able;
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto waiting = m_waiting.find(callId);
        if (waiting != m_waiting.end() && waiting->second.userData != userData) {
            // Left by an ended call whose end came before they were kept.
            W4_LOG_WARN("call " << nameOf(callId, waiting->second.userData)
                                << " has ended; the digits that waited for its media are dropped: "
                                << waiting->second.digits);
            m_waiting.erase(waiting);
            waiting = m_waiting.end();
        }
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
            entry.userData = userData;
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
    return dial(callId, userData, digits);
}

void PJSIPDtmfSender::forget(pjsua_call_id callId, void* userData) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto waiting = m_waiting.find(callId);
    if (waiting == m_waiting.end() || waiting->second.userData != userData)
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
    void* userData = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto waiting = m_waiting.find(callId);
        // A check of an ended call, or of an earlier wait of this call id.
        if (waiting == m_waiting.end() || waiting->second.generation != generation)
            return;
        waitedLongEnough = ++waiting->second.checks * CheckIntervalMs >= MaxWaitMs;
        userData = waiting->second.userData;
    }
    // A call that has ended meanwhile, its id perhaps given to a later call,
    // gets nothing (dial).
    if (!waitedLongEnough && mediaOf(callId, userData) == Media::Settling && schedule(callId, generation))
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
    const pj_status_t status = dial(callId, userData, digits);
    if (status != PJ_SUCCESS && status != PJSIP_ESESSIONTERMINATED) {
        char buffer[PJ_ERR_MSG_SIZE];
        const pj_str_t text = w4sua_call_dtmf_strerror(status, buffer, sizeof buffer);
        W4_LOG_WARN("call " << callId << ": the digits that waited for its media could not be sent: "
                            << std::string(text.ptr, static_cast<size_t>(text.slen)) << " (status = " << status
                            << ")");
    }
}

} // namespace W4
