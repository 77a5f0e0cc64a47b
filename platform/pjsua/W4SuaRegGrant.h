// How both engines read a registrar's final answer to a REGISTER: whether it
// made the account's binding, so that both give the account the same state.
#pragma once

#include <pjsip-ua/sip_regc.h>

enum w4sua_reg_grant {
    // A 2xx that grants time: the account is registered.
    W4SUA_REG_GRANTED,
    // A 2xx that grants none: no binding is left ("Registration granted no
    // time").
    W4SUA_REG_NO_TIME,
    // No 2xx (a refusal, no answer, a transport error): not registered.
    W4SUA_REG_NOT_GRANTED,
};

// What the answer grants. The time is pjsip's registration client's reading
// of the answer (param->expiration), which both engines keep: any 2xx is an
// answer that may grant, and the time is that of the account's own Contact
// in the answer; when none of the answer's Contacts is its own (none at all,
// only a "Contact: *", which names no binding, or only others), that of the
// only Contact (taken as a registrar's rewrite of the account's), else the
// Expires header, else the time asked for. A Contact of its own with
// expires=0 beside an Expires header is refreshed at the header's time (as
// pjsip does by default). An answer the account asked to end
// (un-REGISTER) grants no time.
w4sua_reg_grant w4sua_reg_grant_of(const pjsip_regc_cbparam* param);
