#include "W4SuaDialogGone.h"

#include <pjsua-lib/pjsua_internal.h>

pj_status_t w4sua_dialog_gone_watch(pjsua_call_id call, void (*done)(void* arg), void* arg) {
    if (call < 0 || call >= static_cast<pjsua_call_id>(pjsua_var.ua_cfg.max_calls) || !done)
        return PJ_EINVAL;
    // The caller holds the dialog (pjsua calls on_call_state with it
    // locked), so it cannot go while the handler is added.
    const pjsua_call& entry = pjsua_var.calls[call];
    pjsip_dialog* dialog = entry.inv ? entry.inv->dlg : entry.async_call.dlg;
    if (!dialog)
        return PJSIP_ESESSIONTERMINATED;
    return pj_grp_lock_add_handler(pjsip_dlg_get_lock(dialog), nullptr, arg, done);
}
