#pragma once

// What the engine does with requests of a remote party that would set up or
// change something by themselves. The service has no transfer, presence or
// voicemail feature, and a call exists only once the account's admission
// rules and the client's accept have passed it, so each such request is
// refused: a REFER inside a call, an INVITE with Replaces, a SUBSCRIBE, an
// unsolicited message-summary NOTIFY, and a redirection of an outgoing call
// (which ends the call instead of following it). A re-INVITE or UPDATE
// inside an accepted call is part of that call and is left to pjsua, unless
// its offer names an address our media cannot use (answered 488).

#include <pjsua-lib/pjsua.h>

namespace W4 {

class PJSIPRemoteRequests {
public:
    // The final answer of every refused request.
    static constexpr int RefusalCode = 603;

    // Sets the callbacks and options of pjsua's configuration that refuse
    // the requests; before pjsua_init.
    static void configure(pjsua_config& config);
    // Registers the admission rule, which refuses an INVITE with Replaces and a NOTIFY
    // outside any dialog before pjsua sees them (W4SuaAdmissionRule.h);
    // after pjsua_init, once per endpoint.
    static pj_status_t install(pjsip_endpoint* endpoint);
};

} // namespace W4
