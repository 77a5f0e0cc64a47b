#pragma once

// What the engine does with requests of a remote party that would set up or
// change something by themselves. The refusals both engines share (a REFER
// inside a call, an INVITE with Replaces, a SUBSCRIBE, a redirection of an
// outgoing call) are set with pjsua's settings (W4SuaRemoteRequests.h,
// W4SuaSettings.h); the admission rule (W4SuaAdmissionRule.h) refuses an
// INVITE with Replaces and a NOTIFY outside any dialog before pjsua sees
// them. A re-INVITE or UPDATE inside an accepted call is part of that call
// and is left to pjsua, unless its offer names an address our media cannot
// use (answered 488): that check is the engine's own callback, as the SIP
// helper's also tells the SDK of the offer.

#include <pjsua-lib/pjsua.h>

namespace W4 {

class PJSIPRemoteRequests {
public:
    // Sets the engine's callback of pjsua's configuration for offers inside
    // a call; before pjsua_init.
    static void configure(pjsua_config& config);
};

} // namespace W4
