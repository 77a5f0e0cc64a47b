// The user's end of a call always wins, whatever pjsua's thread is doing.
//
// pjsua_call_hangup() waits up to two seconds for pjsua's lock and the
// call's dialog, which pjsua's thread holds while it handles a message of
// the call, and then fails (PJ_ETIMEDOUT): the call went on, its media kept
// sending the microphone, and no BYE ever left. Here the hang-up is made at
// once when both are free; otherwise the call's media stops at once (its
// conference port neither sends nor receives any more) and the hang-up is
// made on pjsua's thread as soon as it is free (a timer of the endpoint),
// so the BYE, CANCEL or final answer leaves then.
#pragma once

#include <pjsua-lib/pjsua.h>

// Ends the call with the code, as pjsua_call_hangup() does (0: pjsua's
// choice of 603, 487 or BYE). PJ_SUCCESS when it is ended or its end is on
// its way; *deferred is then set when the end waits for pjsua's thread.
// Any thread; never waits for pjsua's thread.
pj_status_t w4sua_call_end(pjsua_call_id call, unsigned code, pj_bool_t* deferred);

// The call is disconnected (from on_call_state): an end still waiting for
// pjsua's thread is dropped, so that it never ends a later call of the
// same id.
void w4sua_call_end_forget(pjsua_call_id call);
