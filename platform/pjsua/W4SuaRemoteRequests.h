// What both engines answer to requests of a remote party that pjsua would
// act on by itself. The phone has no transfer, presence or voicemail
// feature, and a call exists only once the account's admission rules and the
// client's accept have passed it, so each such request is refused with 603
// (Decline): a REFER inside a call (pjsua would answer 202 and dial the
// target), an INVITE with Replaces that reaches pjsua (it would answer 200
// and end the call it names; the admission rule, W4SuaAdmissionRule.h,
// refuses it with the same answer before pjsua sees it) and a SUBSCRIBE
// (pjsua would accept it and send our presence). A redirection of a call
// the client placed ends the call rather than following the target the
// remote party names. Each refusal is logged through pjlib's log.
#pragma once

#include <pjsua-lib/pjsua.h>

// The final answer of every refused request.
#define W4SUA_REMOTE_REQUEST_REFUSAL PJSIP_SC_DECLINE

// Sets the callbacks of pjsua's configuration that refuse the requests
// (transfer, replacement, redirection, subscription); before pjsua_init.
// w4sua_settings_default() calls it for both engines.
void w4sua_remote_requests_refuse(pjsua_config* config);
