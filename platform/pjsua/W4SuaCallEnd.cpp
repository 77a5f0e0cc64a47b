#include "W4SuaCallEnd.h"

#include "W4SuaLog.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <pjsua-lib/pjsua_internal.h>

#define THIS_SENDER "w4suacallend"

namespace {

std::mutex g_mutex;
// Per call id: the generation of its waiting end (0: none).
unsigned long g_waiting[PJSUA_MAX_CALLS] = {};
unsigned long g_generation = 0;

struct Waiting {
    pj_timer_entry entry;
    pjsua_call_id call;
    unsigned code;
    unsigned long generation;
};

bool validCall(pjsua_call_id call) {
    return call >= 0 && call < static_cast<pjsua_call_id>(pjsua_var.ua_cfg.max_calls) &&
           call < static_cast<pjsua_call_id>(PJ_ARRAY_SIZE(g_waiting));
}

// Ends the call now when pjsua's lock and the call's dialog are both free:
// as pjsua_call_hangup() would, which takes them again, recursively,
// without waiting. PJ_FALSE when either is held elsewhere.
bool endIfFree(pjsua_call_id call, unsigned code, pj_status_t* status) {
    if (PJSUA_TRY_LOCK() != PJ_SUCCESS)
        return false;
    pjsua_call& entry = pjsua_var.calls[call];
    pjsip_dialog* dialog = entry.inv ? entry.inv->dlg : entry.async_call.dlg;
    if (!dialog) {
        PJSUA_UNLOCK();
        *status = PJSIP_ESESSIONTERMINATED;
        return true;
    }
    if (pjsip_dlg_try_inc_lock(dialog) != PJ_SUCCESS) {
        PJSUA_UNLOCK();
        return false;
    }
    *status = pjsua_call_hangup(call, code, nullptr, nullptr);
    pjsip_dlg_dec_lock(dialog);
    PJSUA_UNLOCK();
    return true;
}

// How soon a waiting end is tried again while another thread of pjsua's
// still holds the call.
const long RetryMs = 20;

// How long the caller tries before the end is left to pjsua's thread: long
// enough that a thread of pjsua's merely passing through the call (as on a
// loaded machine) does not put the end off, short enough that the caller
// never waits on a thread that is really held.
const auto CallerTries = std::chrono::milliseconds(50);

// On a thread of pjsua's endpoint, once one is free: the end is made if the
// call is free too, else tried again shortly.
void endOnPjsuaThread(pj_timer_heap_t*, pj_timer_entry* entry) {
    Waiting* waiting = static_cast<Waiting*>(entry->user_data);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_waiting[waiting->call] != waiting->generation) {
            delete waiting;
            return;
        }
    }
    pj_status_t status = PJ_SUCCESS;
    if (!endIfFree(waiting->call, waiting->code, &status)) {
        const pj_time_val delay = {0, RetryMs};
        if (pjsip_endpt_schedule_timer(pjsua_get_pjsip_endpt(), &waiting->entry, &delay) == PJ_SUCCESS)
            return;
        status = PJ_EBUSY;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_waiting[waiting->call] == waiting->generation)
            g_waiting[waiting->call] = 0;
    }
    W4SUA_LOG(THIS_SENDER, status == PJ_SUCCESS ? W4SUA_LOG_INFO : W4SUA_LOG_WARN,
              "call %d ended after pjsua was busy with it: %d", waiting->call, status);
    delete waiting;
}

// The call's conference ports stop sending and receiving: its stream sends
// no more RTP and nothing of it is played. The bridge's own lock only.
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

} // namespace

pj_status_t w4sua_call_end(pjsua_call_id call, unsigned code, pj_bool_t* deferred) {
    if (deferred)
        *deferred = PJ_FALSE;
    if (!validCall(call))
        return PJ_EINVAL;
    pj_status_t status = PJ_SUCCESS;
    const auto until = std::chrono::steady_clock::now() + CallerTries;
    for (;;) {
        if (endIfFree(call, code, &status))
            return status;
        if (std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // pjsua's thread is busy with the call: its media stops now, its end
    // waits for that thread.
    silence(call);
    Waiting* waiting = new Waiting();
    waiting->call = call;
    waiting->code = code;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        waiting->generation = ++g_generation;
        g_waiting[call] = waiting->generation;
    }
    pj_timer_entry_init(&waiting->entry, 0, waiting, &endOnPjsuaThread);
    const pj_time_val now = {0, 0};
    status = pjsip_endpt_schedule_timer(pjsua_get_pjsip_endpt(), &waiting->entry, &now);
    if (status != PJ_SUCCESS) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_waiting[call] = 0;
        }
        delete waiting;
        return status;
    }
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_INFO, "call %d: pjsua's thread is busy; media stopped, the end waits for it",
              call);
    if (deferred)
        *deferred = PJ_TRUE;
    return PJ_SUCCESS;
}

void w4sua_call_end_forget(pjsua_call_id call) {
    if (!validCall(call))
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_waiting[call] = 0;
}
