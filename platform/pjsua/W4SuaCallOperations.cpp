#include "W4SuaCallOperations.h"

#include "W4SuaInstance.h"
#include "W4SuaLog.h"
#include "W4SuaResolver.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <pjsua-lib/pjsua_internal.h>

#define THIS_SENDER "w4suacallend"

namespace {

// An end that waits for pjsua's thread. Its timer is pjsua's (its entry
// comes from pjsua's pool, which pjsua_destroy releases) and names it by
// its serial number, so nothing of it outlives the pjsua instance: the ends
// still waiting when the instance is destroyed are dropped with it.
struct Waiting {
    std::uintptr_t serial;
    pjsua_call_id call;
    void* userData;
    unsigned code;
    bool silenced;
};

std::mutex g_mutex;
std::vector<Waiting> g_waiting;
std::uintptr_t g_serial = 0;

// The running pjsua instance is being destroyed: its timers never fire.
void dropAll() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<Waiting>().swap(g_waiting);
}

std::vector<Waiting>::iterator findWaiting(std::uintptr_t serial) {
    for (auto it = g_waiting.begin(); it != g_waiting.end(); ++it)
        if (it->serial == serial)
            return it;
    return g_waiting.end();
}

bool validCall(pjsua_call_id call) {
    return call >= 0 && call < static_cast<pjsua_call_id>(pjsua_var.ua_cfg.max_calls) &&
           call < static_cast<pjsua_call_id>(PJSUA_MAX_CALLS);
}

// Under pjsua's lock: the dialog of the call of this id when its user data
// is this (never null) one. pjsua keeps the dialog while the call holds it,
// and clears the user data when it gives the id to a later call, which has
// other user data once the application has given it its own.
pjsip_dialog* dialogOf(pjsua_call_id call, void* userData) {
    const pjsua_call& entry = pjsua_var.calls[call];
    if (!userData || entry.user_data != userData)
        return nullptr;
    return entry.inv ? entry.inv->dlg : entry.async_call.dlg;
}

// Under pjsua's lock, the call's dialog being held by pjsua's thread: the
// call's conference ports stop sending and receiving, so its stream sends
// no more RTP and nothing of it is played. pjsua reads a call's conference
// slot under its lock alone (pjsua_call_get_conf_port). Streams are made
// and replaced under the call's dialog lock (a re-INVITE's answer), by the
// one thread that runs pjsua's events; that thread now holds this call, so
// a slot read here is this call's, or no port's.
void silence(pjsua_call_id call) {
    const pjsua_call& entry = pjsua_var.calls[call];
    for (unsigned i = 0; i < entry.med_cnt && i < PJ_ARRAY_SIZE(entry.media); ++i) {
        const pjsua_call_media& media = entry.media[i];
        if (media.type != PJMEDIA_TYPE_AUDIO || media.strm.a.conf_slot <= 0)
            continue;
        pjmedia_conf_configure_port(pjsua_var.mconf, static_cast<unsigned>(media.strm.a.conf_slot),
                                    PJMEDIA_PORT_DISABLE, PJMEDIA_PORT_DISABLE);
    }
}

enum class Hold { Held, Gone, LockBusy, CallBusy };

// One try at holding the call of this id and user data, never waiting, as
// pjsua's own acquire_call() tries: pjsua's lock first, then the call's
// dialog, found only while its user data is this. Held: pjsua's lock and
// the dialog (*dialog) are both held. CallBusy: pjsua's lock is held, the
// dialog is held elsewhere. Gone and LockBusy: nothing is held. The caller
// lets go of what is held.
Hold tryHold(pjsua_call_id call, void* userData, pjsip_dialog** dialog) {
    if (PJSUA_TRY_LOCK() != PJ_SUCCESS)
        return Hold::LockBusy;
    *dialog = dialogOf(call, userData);
    if (!*dialog) {
        PJSUA_UNLOCK();
        return Hold::Gone;
    }
    if (pjsip_dlg_try_inc_lock(*dialog) != PJ_SUCCESS)
        return Hold::CallBusy;
    return Hold::Held;
}

// Holds the dialog of the call of this id and user data, pjsua's lock let
// go of, trying as long as pjsua waits for a call (acquire_call()). The call
// ends, and its id is freed, only under its dialog: while the caller holds
// it, whatever it asks of pjsua for the id is this call's. PJ_SUCCESS with
// *dialog held (the caller lets go of it with pjsip_dlg_dec_lock());
// PJSIP_ESESSIONTERMINATED when no call of the id has that user data any
// more; PJ_ETIMEDOUT.
pj_status_t holdCall(pjsua_call_id call, void* userData, pjsip_dialog** dialog) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(PJSUA_ACQUIRE_CALL_TIMEOUT);
    for (;;) {
        switch (tryHold(call, userData, dialog)) {
        case Hold::Held:
            PJSUA_UNLOCK();
            return PJ_SUCCESS;
        case Hold::Gone:
            return PJSIP_ESESSIONTERMINATED;
        case Hold::CallBusy:
            PJSUA_UNLOCK();
            break;
        case Hold::LockBusy:
            break;
        }
        if (std::chrono::steady_clock::now() >= until)
            return PJ_ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

enum class Unsent { No, Ended, Busy };

// Under pjsua's lock and the call's dialog: ends at once an outgoing call
// whose INVITE has not left, its name still being looked up
// (W4SuaResolver.h), so that nothing of it is ever sent. pjsip puts the
// CANCEL of an INVITE off until a provisional answer, which can only come
// once the INVITE has left: the call would keep its slot until the lookup
// gave up or the transaction timed out (32 s), and its INVITE would still
// leave once its name resolved, to a callee the user had hung up on.
// Ended: the call is disconnected (reported by pjsua as any end). Busy: the
// INVITE's transaction is held elsewhere (the lookup's answer may be being
// handed to it), so whether it left is not known yet. No: the call is not
// such a call; pjsua ends it as it ends any.
Unsent endIfUnsent(pjsua_call_id call) {
    pjsip_inv_session* const inv = pjsua_var.calls[call].inv;
    if (!inv || inv->role != PJSIP_ROLE_UAC ||
        (inv->state != PJSIP_INV_STATE_NULL && inv->state != PJSIP_INV_STATE_CALLING) || !inv->invite_tsx ||
        inv->invite_tsx->status_code >= 100)
        return Unsent::No;
    // Tried, not waited for: pjsip's thread takes the transaction's lock
    // first and the dialog's second.
    pj_grp_lock_t* const lock = inv->invite_tsx->grp_lock;
    if (pj_grp_lock_tryacquire(lock) != PJ_SUCCESS)
        return Unsent::Busy;
    Unsent outcome = Unsent::No;
    if (W4::SuaResolver::awaitsLookup(inv->invite_tsx)) {
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_INFO, "call %d ended before its INVITE left: its name is still looked up",
                  call);
        pjsip_inv_terminate(inv, PJSIP_SC_REQUEST_TERMINATED, PJ_TRUE);
        outcome = Unsent::Ended;
    }
    pj_grp_lock_release(lock);
    return outcome;
}

enum class Attempt { Done, Busy };

// One try at the end, never waiting. Done when the call is ended (as
// pjsua_call_hangup() would, which takes pjsua's lock and the dialog again,
// recursively, without waiting) or is no longer the call of that user data;
// Busy when pjsua's lock or the call's dialog is held elsewhere, or the
// transaction of an INVITE that may not have left (endIfUnsent). The first
// try that finds pjsua's lock free but the call held silences the call
// (*silenced).
Attempt attemptEnd(pjsua_call_id call, void* userData, unsigned code, bool* silenced, pj_status_t* status) {
    pjsip_dialog* dialog = nullptr;
    switch (tryHold(call, userData, &dialog)) {
    case Hold::LockBusy:
        return Attempt::Busy;
    case Hold::Gone:
        *status = PJSIP_ESESSIONTERMINATED;
        return Attempt::Done;
    case Hold::CallBusy:
        if (!*silenced) {
            silence(call);
            *silenced = true;
        }
        PJSUA_UNLOCK();
        return Attempt::Busy;
    case Hold::Held:
        break;
    }
    switch (endIfUnsent(call)) {
    case Unsent::Ended:
        *status = PJ_SUCCESS;
        pjsip_dlg_dec_lock(dialog);
        PJSUA_UNLOCK();
        return Attempt::Done;
    case Unsent::Busy:
        pjsip_dlg_dec_lock(dialog);
        PJSUA_UNLOCK();
        return Attempt::Busy;
    case Unsent::No:
        break;
    }
    *status = pjsua_call_hangup(call, code, nullptr, nullptr);
    pjsip_dlg_dec_lock(dialog);
    PJSUA_UNLOCK();
    return Attempt::Done;
}

// How soon a waiting end is tried again while another thread of pjsua's
// still holds the call.
const unsigned RetryMs = 20;

// How long the caller tries before the end is left to pjsua's thread: long
// enough that a thread of pjsua's merely passing through the call (as on a
// loaded machine) does not put the end off, short enough that the caller
// never waits on a thread that is really held.
const auto CallerTries = std::chrono::milliseconds(50);

// On pjsua's thread (its timer): the end is made if the call is free, else
// tried again shortly.
void endOnPjsuaThread(void* data) {
    const auto serial = reinterpret_cast<std::uintptr_t>(data);
    Waiting waiting;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto found = findWaiting(serial);
        if (found == g_waiting.end())
            return;
        waiting = *found;
    }
    pj_status_t status = PJ_SUCCESS;
    bool silenced = waiting.silenced;
    if (attemptEnd(waiting.call, waiting.userData, waiting.code, &silenced, &status) == Attempt::Busy) {
        if (silenced != waiting.silenced) {
            std::lock_guard<std::mutex> lock(g_mutex);
            const auto found = findWaiting(serial);
            if (found != g_waiting.end())
                found->silenced = true;
        }
        if (pjsua_schedule_timer2(&endOnPjsuaThread, data, RetryMs) == PJ_SUCCESS)
            return;
        status = PJ_EBUSY;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto found = findWaiting(serial);
        if (found != g_waiting.end())
            g_waiting.erase(found);
    }
    if (status == PJSIP_ESESSIONTERMINATED)
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_INFO, "call %d had ended while pjsua was busy with it", waiting.call);
    else
        W4SUA_LOG(THIS_SENDER, status == PJ_SUCCESS ? W4SUA_LOG_INFO : W4SUA_LOG_WARN,
                  "call %d ended after pjsua was busy with it: %d", waiting.call, status);
}

// Under the call's dialog, which pjsua replaces the streams and the call's
// media state under: w4sua_call_dtmf_status() of the session as it stands,
// and the stream the digits would go to (pjsua_call_dial_dtmf()).
pj_status_t dtmfStatusHeld(pjsua_call_id call, pjmedia_stream** stream) {
    *stream = nullptr;
    const pjsua_call& entry = pjsua_var.calls[call];
    // The direction of the audio in the last offer/answer, our side of it,
    // as pjmedia reads it into the stream: an audio that only receives, or
    // is inactive, sends nothing, the digits queued on its stream included
    // (they are lost when the far end resumes and the stream is made again).
    // pjsua gives an inactive audio no index, so the audio is the one of
    // the index or else the first one not refused (port 0: no hold). The
    // far end's answer or offer at that index is the same audio.
    const pjmedia_sdp_session* local = nullptr;
    if (entry.inv && entry.inv->neg && pjmedia_sdp_neg_get_active_local(entry.inv->neg, &local) == PJ_SUCCESS &&
        local) {
        int index = -1;
        if (entry.audio_idx >= 0 && static_cast<unsigned>(entry.audio_idx) < local->media_count)
            index = entry.audio_idx;
        for (unsigned i = 0; index < 0 && entry.audio_idx < 0 && i < local->media_count; ++i)
            if (pj_stricmp2(&local->media[i]->desc.media, "audio") == 0 && local->media[i]->desc.port != 0)
                index = static_cast<int>(i);
        const pjmedia_sdp_media* audio = index >= 0 ? local->media[index] : nullptr;
        if (audio && audio->desc.port != 0 &&
            (pjmedia_sdp_media_find_attr2(audio, "inactive", nullptr) ||
             pjmedia_sdp_media_find_attr2(audio, "recvonly", nullptr)))
            return W4SUA_EDTMFHELD;
        // The older form of a hold (RFC 2543): the far end's audio at the
        // address 0.0.0.0 (or ::), with no direction; pjmedia makes no
        // stream for it.
        const pjmedia_sdp_session* remote = nullptr;
        if (audio && audio->desc.port != 0 &&
            pjmedia_sdp_neg_get_active_remote(entry.inv->neg, &remote) == PJ_SUCCESS && remote &&
            static_cast<unsigned>(index) < remote->media_count) {
            const pjmedia_sdp_media* far = remote->media[index];
            const pjmedia_sdp_conn* conn = far->conn ? far->conn : remote->conn;
            // Read as pjmedia reads it: any spelling of the address.
            pj_sockaddr address;
            if (far->desc.port != 0 && conn &&
                pj_sockaddr_parse(pj_AF_UNSPEC(), 0, &conn->addr, &address) == PJ_SUCCESS &&
                !pj_sockaddr_has_addr(&address))
                return W4SUA_EDTMFHELD;
        }
    }
    if (entry.audio_idx < 0 || entry.audio_idx >= static_cast<int>(entry.med_cnt))
        return PJ_EINVALIDOP;
    const pjsua_call_media& media = entry.media[entry.audio_idx];
    if (!media.strm.a.stream)
        return PJ_EINVALIDOP;
    pjmedia_stream_info info;
    const pj_status_t status = pjmedia_stream_get_info(media.strm.a.stream, &info);
    if (status != PJ_SUCCESS)
        return status;
    if ((info.dir & PJMEDIA_DIR_ENCODING) == 0)
        return W4SUA_EDTMFHELD;
    // pjmedia_stream_dial_dtmf() refuses a stream without the remote's
    // event payload type.
    if (info.tx_event_pt < 0)
        return PJMEDIA_RTP_EREMNORFC2833;
    *stream = media.strm.a.stream;
    return PJ_SUCCESS;
}

} // namespace

pj_status_t w4sua_call_end(pjsua_call_id call, void* user_data, unsigned code, pj_bool_t* deferred) {
    if (deferred)
        *deferred = PJ_FALSE;
    if (!validCall(call) || !user_data)
        return PJ_EINVAL;
    bool silenced = false;
    pj_status_t status = PJ_SUCCESS;
    const auto until = std::chrono::steady_clock::now() + CallerTries;
    for (;;) {
        if (attemptEnd(call, user_data, code, &silenced, &status) == Attempt::Done)
            return status;
        if (std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // pjsua's thread is busy with the call: its end waits for that thread.
    // The ends still waiting are dropped when this pjsua is destroyed
    // (should pjsua not be watched, one left is kept until the process ends).
    if (!w4sua_instance_watch(&dropAll))
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "call %d: an end waiting at pjsua's end would be kept", call);
    std::uintptr_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (Waiting& waiting : g_waiting) {
            if (waiting.call == call && waiting.userData == user_data) {
                // Asked again: the end already waiting is the one.
                waiting.silenced = waiting.silenced || silenced;
                if (deferred)
                    *deferred = PJ_TRUE;
                return PJ_SUCCESS;
            }
        }
        serial = ++g_serial;
        g_waiting.push_back(Waiting{serial, call, user_data, code, silenced});
    }
    status = pjsua_schedule_timer2(&endOnPjsuaThread, reinterpret_cast<void*>(serial), 0);
    if (status != PJ_SUCCESS) {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto found = findWaiting(serial);
        if (found != g_waiting.end())
            g_waiting.erase(found);
        return status;
    }
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_INFO, "call %d: pjsua's thread is busy; %s, the end waits for it", call,
              silenced ? "media stopped" : "media stops once pjsua's lock is free");
    if (deferred)
        *deferred = PJ_TRUE;
    return PJ_SUCCESS;
}

pj_status_t w4sua_call_answer(pjsua_call_id call, void* user_data, unsigned code) {
    if (!validCall(call) || !user_data)
        return PJ_EINVAL;
    pjsip_dialog* dialog = nullptr;
    const pj_status_t held = holdCall(call, user_data, &dialog);
    if (held != PJ_SUCCESS)
        return held;
    const pj_status_t status = pjsua_call_answer(call, code, nullptr, nullptr);
    pjsip_dlg_dec_lock(dialog);
    return status;
}

namespace {

// Under one hold of the call: its session judged and, when it carries them,
// the digits sent (none given: judged only). Sent as pjsua_call_dial_dtmf()
// sends them, without taking the call again: into the stream judged.
pj_status_t dtmfUnderHold(pjsua_call_id call, void* user_data, const pj_str_t* digits) {
    if (!validCall(call) || !user_data)
        return PJ_EINVAL;
    pjsip_dialog* dialog = nullptr;
    const pj_status_t held = holdCall(call, user_data, &dialog);
    if (held != PJ_SUCCESS)
        return held;
    pjmedia_stream* stream = nullptr;
    pj_status_t status = dtmfStatusHeld(call, &stream);
    if (status == PJ_SUCCESS && digits)
        status = pjmedia_stream_dial_dtmf(stream, digits);
    pjsip_dlg_dec_lock(dialog);
    return status;
}

} // namespace

pj_status_t w4sua_call_dial_dtmf(pjsua_call_id call, void* user_data, const pj_str_t* digits) {
    return digits ? dtmfUnderHold(call, user_data, digits) : PJ_EINVAL;
}

pj_status_t w4sua_call_dtmf_status(pjsua_call_id call, void* user_data) {
    return dtmfUnderHold(call, user_data, nullptr);
}

pj_bool_t w4sua_call_dtmf_verdict(pj_status_t status) {
    return status == W4SUA_EDTMFHELD || status == PJMEDIA_RTP_EREMNORFC2833 || status == PJ_EINVALIDOP ? PJ_TRUE
                                                                                                        : PJ_FALSE;
}

pj_str_t w4sua_call_dtmf_strerror(pj_status_t status, char* buffer, pj_size_t size) {
    if (status != W4SUA_EDTMFHELD || !buffer || size == 0)
        return pj_strerror(status, buffer, size);
    pj_str_t text;
    text.ptr = buffer;
    text.slen = pj_ansi_snprintf(buffer, size, "%s", "the far end holds the call: no audio goes to it until it resumes");
    if (text.slen < 0)
        text.slen = 0;
    else if (static_cast<pj_size_t>(text.slen) >= size)
        text.slen = static_cast<pj_ssize_t>(size - 1);
    return text;
}

pj_bool_t w4sua_call_is(pjsua_call_id call, void* user_data) {
    if (!validCall(call) || !user_data)
        return PJ_FALSE;
    PJSUA_LOCK();
    const bool is = dialogOf(call, user_data) != nullptr;
    PJSUA_UNLOCK();
    return is ? PJ_TRUE : PJ_FALSE;
}

pj_status_t w4sua_call_get_info(pjsua_call_id call, pjsua_call_info* info, void** user_data) {
    if (!validCall(call) || !info || !user_data)
        return PJ_EINVAL;
    // pjsua's lock is recursive: pjsua_call_get_info() takes it again.
    PJSUA_LOCK();
    const pj_status_t status = pjsua_call_get_info(call, info);
    *user_data = status == PJ_SUCCESS ? pjsua_var.calls[call].user_data : nullptr;
    PJSUA_UNLOCK();
    return status;
}
