// Over TCP and TLS an account's Contact names this phone's instance
// (+sip.instance) and its registration id (reg-id), and a registrar that
// keeps a binding per flow (RFC 5626, as kamailio does) matches a Contact by
// them rather than by its URI. What a REGISTER binds and removes is written
// here, last, as the REGISTER leaves, so that whatever came before (the
// address moved, the network changed, a NAT showed another port, the Contact
// was rewritten to name the connection that carries it) the registrar holds
// exactly one binding of the account, the live one:
//
// - every REGISTER of an account with a registration id removes exactly the
//   Contact the registrar last accepted from that account (the binding of the
//   last REGISTER it answered 2xx, as it was sent), by its URI only, when it
//   binds another one; whatever removals pjsip's registration client or
//   another module put in are left out (they name Contacts the client made,
//   not what was sent). A removal never names the flow: the registrar would
//   remove the binding the same REGISTER makes.
// - an un-REGISTER (every Contact a removal) removes exactly that Contact,
//   flow included, so that the binding it ends is the account's.
// - before the registrar accepted any binding of the account, a removal
//   beside a binding is still sent by its URI only.
//
// The account is known by its address of record (To) and its registration
// id, which is unique among the accounts alive at once (W4SuaRegId): the
// last accepted Contact outlives pjsip's registration client, which pjsua
// makes anew after a failure. Accounts without a registration id (UDP) are
// left as they are but for the removals' flow.
#pragma once

#include <pjsua-lib/pjsua.h>

#include <string>

// Registers the module with 'endpt' (after pjsua_init, before pjsua_start).
// Once per endpoint: a second call for the same endpoint does nothing, and
// after an endpoint is destroyed the next one takes the module anew (what it
// knew of accepted Contacts is forgotten).
pj_status_t w4sua_flow_removal_register(pjsip_endpoint* endpt);

// Takes +sip.instance and reg-id off every removal (a Contact with
// expires=0) of a REGISTER that also binds a Contact; true when it changed
// the message. (What the module does to a REGISTER of an account whose
// registrar accepted no binding yet.)
bool w4sua_flow_removal_apply(pjsip_msg* msg);

// What the module does to a REGISTER as it leaves, given the Contact the
// registrar last accepted from the account ("" when none, or no account is
// known): the removals are left out, and the accepted Contact is removed by
// its URI when the REGISTER binds another one, or with its flow when the
// REGISTER removes all; new headers come from 'pool'. True when it changed
// the message.
bool w4sua_flow_removal_rewrite(pj_pool_t* pool, pjsip_msg* msg, const std::string& accepted);
