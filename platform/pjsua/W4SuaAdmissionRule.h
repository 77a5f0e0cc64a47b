// The admission rule: which requests outside any dialog reach pjsua. It
// refuses those pjsua would act on by itself, ahead of pjsua's own modules: an INVITE carrying Replaces is
// answered 603 whatever the state of the call it names (pjsua asks no
// callback when that call is already being hung up), and a NOTIFY, which no
// subscription of ours can await, 481 rather than letting pjsua take a
// message-summary it never asked for. Each refusal is logged through
// pjlib's log. Everything else goes on to pjsua.
//
// It also decides who may ring the phone, for the pjsip engine and the SIP
// helper alike: an INVITE outside any dialog for an account whose
// registration a registrar has answered is admitted only from its
// provider's servers (W4SuaProviderServers.h); from anywhere else it is
// answered 403 at once, before any provisional answer, call or media socket,
// whatever it carries (Replaces too: only the provider's hears 603). The
// account a request is for is the one of the provider it comes from (the
// rule makes that pjsua's on_acc_find_for_incoming).
// An INVITE for an account whose registration is under way and that no
// registrar has answered yet is answered 499
// (try another account, as the account itself would) in the same way: no
// one can ring it, and a flood at it takes no call slot from the others.
// An admitted initial INVITE whose offer names
// a media address its call could not use (W4SuaOfferCheck.h) is answered
// 488 in the same way.
#pragma once

#include "W4SuaProviderServers.h"

#include <pjsua-lib/pjsua.h>

// Registers the rule with 'endpt' (after pjsua_init, before pjsua_start),
// and w4sua_provider_find_account as pjsua's on_acc_find_for_incoming.
// Once per endpoint: a second call for the same endpoint does nothing, and
// after an endpoint is destroyed the next one takes the rule anew.
pj_status_t w4sua_admission_rule_register(pjsip_endpoint* endpt);
