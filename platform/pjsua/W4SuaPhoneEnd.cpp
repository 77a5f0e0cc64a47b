#include "W4SuaPhoneEnd.h"

#include "W4SuaLog.h"
#include "W4SuaRegistrations.h"

#include <pjsua-lib/pjsua_internal.h>

#define THIS_SENDER "w4suashutdown"

namespace {

pj_time_val after(const pj_time_val& start, unsigned ms) {
    pj_time_val at = start;
    at.msec += static_cast<long>(ms);
    pj_time_val_normalize(&at);
    return at;
}

void logWarnings(const w4sua_kept_changes& changes) {
    for (const std::string& warning : changes.warnings)
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "%s", warning.c_str());
}

bool passed(const pj_time_val& deadline) {
    pj_time_val now;
    pj_gettickcount(&now);
    return !PJ_TIME_VAL_LT(now, deadline);
}

// A call answered 2xx whose ACK has not come holds its BYE until the ACK
// comes or the 2xx's retransmissions give up (half a minute): too late for
// the phone's end, and a BYE still held when pjsua is destroyed goes out
// while pjsip unloads its modules, whose answer then finds the user agent
// gone. The call's INVITE transaction is ended as pjsip ends it when its
// 2xx times out, and pjsip sends the held BYE at once, as it does then.
void sendHeldByes() {
    for (unsigned i = 0; i < pjsua_var.ua_cfg.max_calls; ++i) {
        const pjsua_call_id id = static_cast<pjsua_call_id>(i);
        // A call being hung up is no longer "active" to pjsua, but keeps
        // its slot and invite session until the session ends.
        if (!pjsua_var.calls[i].inv)
            continue;
        pjsua_call* call = nullptr;
        pjsip_dialog* dialog = nullptr;
        if (acquire_call("w4sua_phone_end()", id, &call, &dialog) != PJ_SUCCESS)
            continue;
        pjsip_inv_session* inv = call->inv;
        if (inv && inv->role == PJSIP_ROLE_UAS && inv->state == PJSIP_INV_STATE_CONNECTING && inv->pending_bye &&
            inv->invite_tsx) {
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_INFO, "call %d: its 2xx is unacknowledged at the end; its BYE goes now",
                      id);
            pjsip_tsx_terminate(inv->invite_tsx, PJSIP_SC_REQUEST_TIMEOUT);
        }
        pjsip_dlg_dec_lock(dialog);
    }
}

} // namespace

pj_status_t w4sua_phone_end(const pj_time_val& start) {
    if (pjsua_get_state() == PJSUA_STATE_NULL) {
        w4sua_registrations_release_all(nullptr); // only forgets them
        return PJ_SUCCESS;
    }
    const pj_time_val end = after(start, W4SUA_SHUTDOWN_REGISTER_WAIT_MS + W4SUA_SHUTDOWN_UNREGISTER_MS);
    if (pjsua_var.endpt) {
        pjsua_call_hangup_all();
        // An account is un-REGISTERed once: as soon as it has no request on
        // its way (pjsip refuses a second one), so that a REGISTER answered
        // late is followed by the un-REGISTER that takes its binding back.
        bool unregistered[PJ_ARRAY_SIZE(pjsua_var.acc)] = {};
        for (;;) {
            bool waiting = false;
            for (unsigned i = 0; i < PJ_ARRAY_SIZE(pjsua_var.acc); ++i) {
                const pjsua_acc_id acc = static_cast<pjsua_acc_id>(i);
                if (!pjsua_acc_is_valid(acc))
                    continue;
                if (w4sua_registrations_busy(acc)) {
                    waiting = true;
                    continue;
                }
                PJSUA_LOCK();
                const bool bound = pjsua_var.acc[i].regc != nullptr;
                PJSUA_UNLOCK();
                if (!bound || unregistered[i])
                    continue;
                unregistered[i] = true;
                const pj_status_t status = pjsua_acc_set_registration(acc, PJ_FALSE);
                if (status == PJ_SUCCESS)
                    waiting = true;
                else
                    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "account %d: no un-REGISTER at the end: %d", acc, status);
            }
            // The registrations kept on their own (W4SuaRegistrations.h):
            // each is un-REGISTERed once its REGISTER is answered.
            w4sua_kept_changes kept;
            w4sua_registrations_tend(true, &kept);
            logWarnings(kept);
            waiting = waiting || w4sua_registrations_count() > 0;
            sendHeldByes();
            // A call's end (its BYE, CANCEL or refusal) is answered too.
            waiting = waiting || pjsua_call_get_count() > 0;
            if (!waiting)
                break;
            if (passed(end)) {
                W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN,
                          "a REGISTER, un-REGISTER or call's end is unanswered at the end; the registrar may keep a "
                          "binding");
                break;
            }
            pjsua_handle_events(20);
        }
    }
    // A registration let go above takes its credentials and goes on a timer
    // of pjsua's, which this runs (once more, without waiting).
    if (pjsua_var.endpt)
        pjsua_handle_events(0);
    // Nothing more is received or awaited: what is still unanswered was
    // given up above. No registration client is touched once pjsua is gone.
    w4sua_kept_changes kept;
    w4sua_registrations_release_all(&kept);
    return pjsua_destroy2(PJSUA_DESTROY_NO_RX_MSG);
}
