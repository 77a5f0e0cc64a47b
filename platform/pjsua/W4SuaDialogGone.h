// The end of a call's dialog, which may come well after the call's end.
//
// pjsua reports a call disconnected as soon as its invite session ends, but
// the dialog lives on while any of its transactions does: a re-INVITE
// answered after the BYE still has its 2xx acknowledged from the dialog,
// over the transport the dialog names. The dialog and its transactions
// share one group lock, which is destroyed with the last of them; a handler
// on that lock tells when nothing of the call can send any more.
#pragma once

#include <pjsua-lib/pjsua.h>

// From pjsua's on_call_state for the call (which holds its dialog): done(arg)
// is called once the call's dialog and all its transactions are gone, on
// whichever of pjsip's threads lets the last of them go, or while pjsua is
// destroyed. done only hands over (it runs with pjsip's locks held). An
// error, and done never called, when the call has no dialog.
pj_status_t w4sua_dialog_gone_watch(pjsua_call_id call, void (*done)(void* arg), void* arg);
