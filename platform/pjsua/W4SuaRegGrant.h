// How both engines read a registrar's final answer to a REGISTER: whether it
// made the account's binding, so that both give the account the same state.
#pragma once

#include <pjsip-ua/sip_regc.h>

#include <string>

enum w4sua_reg_grant {
    // A 200 that grants time: the account is registered.
    W4SUA_REG_GRANTED,
    // A 200 that grants none: no binding is left ("Registration granted no
    // time").
    W4SUA_REG_NO_TIME,
    // Anything else: a refusal (any 2xx other than 200 included), no
    // answer, a transport error. The account is not registered; the
    // failure's details are the answer's reason phrase.
    W4SUA_REG_NOT_GRANTED,
};

// What the answer grants. Only a 200 registers. Another 2xx is a refusal,
// but pjsua reads it as a registration: when it grants time pjsua keeps the
// account's registration client with its binding and schedules its
// refresh. Each engine ends a refused registration as it ends any failed
// one, by deleting the account from pjsua (w4sua_registrations_delete_account), which
// un-REGISTERs such a binding; never from pjsua's callback, which only
// hands the answer over: pjsua's callback goes on with the account after
// on_reg_state2 returns (its change of IP address), and an un-REGISTER is
// network work.
//
// The time is pjsip's registration client's reading of the answer
// (param->expiration), which both engines keep: the time of the account's
// own Contact in the answer; when none of the answer's Contacts is its own
// (none at all, only a "Contact: *", which names no binding, or only
// others), that of the only Contact (taken as a registrar's rewrite of the
// account's), else the Expires header, else the time asked for. A Contact
// of its own with expires=0 beside an Expires header is refreshed at the
// header's time (as pjsip does by default). An answer the account asked to
// end (un-REGISTER) grants no time.
w4sua_reg_grant w4sua_reg_grant_of(const pjsip_regc_cbparam* param);

// The reason a failed registration gives: the answer's reason phrase, or,
// when a registrar sent none ("SIP/2.0 202 " and nothing more), the standard
// text of its code (its number when it has none), so that the client is
// told why. Empty only when there is neither phrase nor code. A phrase
// longer than W4SUA_REG_REASON_MAX bytes is cut there (between characters)
// and ends in "...".
#define W4SUA_REG_REASON_MAX 256
std::string w4sua_reg_reason(const pjsip_regc_cbparam* param);
