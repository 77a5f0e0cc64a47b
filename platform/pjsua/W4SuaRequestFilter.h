// The filter of requests outside any dialog that pjsua would act on by
// itself, ahead of pjsua's own modules: an INVITE carrying Replaces is
// answered 603 whatever the state of the call it names (pjsua asks no
// callback when that call is already being hung up), and a NOTIFY, which no
// subscription of ours can await, 481 rather than letting pjsua take a
// message-summary it never asked for. Each refusal is logged through
// pjlib's log. Everything else goes on to pjsua.
//
// It also decides who may ring the phone, for the pjsip engine and the SIP
// helper alike: an INVITE outside any dialog for an account whose
// registration a registrar has answered is admitted only from the address
// that answer came from (its IP address and port); from anywhere else it is
// answered 403 at once, before any provisional answer, call or media socket,
// whatever it carries (Replaces too: only the registrar's hears 603).
// An INVITE for an account whose registration is under way and that no
// registrar has answered yet is answered 499
// (try another account, as the account itself would) in the same way: no
// one can ring it, and a flood at it takes no call slot from the others.
// An admitted initial INVITE whose offer names
// a media address its call could not use (W4SuaOfferCheck.h) is answered
// 488 in the same way.
#pragma once

#include <pjsua-lib/pjsua.h>

// Registers the filter with 'endpt' (after pjsua_init, before pjsua_start).
// Once per endpoint: a second call for the same endpoint does nothing, and
// after an endpoint is destroyed the next one takes the filter anew.
pj_status_t w4sua_request_filter_register(pjsip_endpoint* endpt);

// The registrar of the account is the source of this answer to its REGISTER
// (from on_reg_state2, for a 2xx that grants time). Kept until the next such
// answer or until the account is forgotten, also while it is unregistered.
void w4sua_admission_set_registrar(pjsua_acc_id account, const pjsip_rx_data* answer);

// The account is gone (before or after pjsua_acc_del): its registrar is
// forgotten, so that a new account in its slot admits no one of the old.
void w4sua_admission_forget(pjsua_acc_id account);

// Whether an INVITE from that source is admitted for the account: PJ_TRUE
// when the account has no registrar yet or the source is its registrar.
pj_bool_t w4sua_admission_admits(pjsua_acc_id account, const pj_sockaddr* source);
