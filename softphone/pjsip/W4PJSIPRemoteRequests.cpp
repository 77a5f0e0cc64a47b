#include "W4PJSIPRemoteRequests.h"

#include "W4Log.h"
#include "W4SuaOfferCheck.h"

namespace W4 {

namespace {

// A re-INVITE or UPDATE of a call: an offer naming an address our media
// cannot reach, or changing the call's SRTP, is refused (488) and the media
// goes on as it was.
void onRxOffer(pjsua_call_id callId, const pjmedia_sdp_session* offer, void*, pjsip_status_code* code,
               pjsua_call_setting*) {
    if (!w4sua_offer_check_reoffer_usable(callId, offer)) {
        W4_LOG_WARN("call " << callId << ": offer our media cannot use refused");
        *code = PJSIP_SC_NOT_ACCEPTABLE_HERE;
    }
}

} // namespace

void PJSIPRemoteRequests::configure(pjsua_config& config) {
    config.cb.on_call_rx_offer = &onRxOffer;
}

} // namespace W4
