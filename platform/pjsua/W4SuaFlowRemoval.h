// Over TCP and TLS an account's Contact names this phone's instance
// (+sip.instance) and its registration id (reg-id), and a registrar that
// keeps a binding per flow (RFC 5626, as kamailio does) matches a Contact by
// them rather than by its URI. A REGISTER that binds the account's new
// Contact and removes an earlier one (expires=0, as pjsip's registration
// does when its Contact changes) must not name the flow in the removal: the
// registrar would remove the binding the same REGISTER makes, leave the
// account with none while it reads "registered", and callers would get 404.
// In a REGISTER that binds a Contact, a removal is therefore sent by its URI
// only. A REGISTER that removes everything (an un-REGISTER) keeps them, so
// that the flow it ends is the account's.
#pragma once

#include <pjsua-lib/pjsua.h>

// Registers the module with 'endpt' (after pjsua_init, before pjsua_start).
// Once per endpoint: a second call for the same endpoint does nothing, and
// after an endpoint is destroyed the next one takes the module anew.
pj_status_t w4sua_flow_removal_register(pjsip_endpoint* endpt);

// Takes +sip.instance and reg-id off every removal (a Contact with
// expires=0) of a REGISTER that also binds a Contact; true when it changed
// the message. (What the module does to each REGISTER as it leaves.)
bool w4sua_flow_removal_apply(pjsip_msg* msg);
