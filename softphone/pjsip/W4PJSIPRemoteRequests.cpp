#include "W4PJSIPRemoteRequests.h"

#include <string>

#include "W4Log.h"
#include "W4SuaOfferCheck.h"
#include "W4SuaAdmissionRule.h"

namespace W4 {

// The admission rule refuses a Replaces INVITE with the same answer.
static_assert(PJSIPRemoteRequests::RefusalCode == PJSIP_SC_DECLINE, "one refusal code");

namespace {

std::string text(const pj_str_t* value) {
    if (!value || !value->ptr || value->slen <= 0)
        return std::string();
    return std::string(value->ptr, static_cast<std::size_t>(value->slen));
}

// A REFER inside a call: pjsua would answer 202 and dial the target itself.
void onTransferRequest(pjsua_call_id callId, const pj_str_t* target, pjsip_status_code* code, pjsua_call_setting*) {
    W4_LOG_WARN("call " << callId << ": transfer to " << text(target) << " refused");
    *code = static_cast<pjsip_status_code>(PJSIPRemoteRequests::RefusalCode);
}

// An INVITE whose Replaces names a call of ours: pjsua would answer it 200
// and end our call. The admission rule (W4SuaAdmissionRule.h) refuses it
// earlier; this covers any path that still reaches pjsua.
void onReplaceRequest(pjsua_call_id callId, pjsip_rx_data*, int* code, pj_str_t* reason, pjsua_call_setting*) {
    W4_LOG_WARN("call " << callId << ": replacement refused");
    *code = PJSIPRemoteRequests::RefusalCode;
    *reason = pj_str(const_cast<char*>("Decline"));
}

// A re-INVITE or UPDATE of a call: an offer naming an address our media
// cannot reach is refused (488) and the media goes on as it was.
void onRxOffer(pjsua_call_id callId, const pjmedia_sdp_session* offer, void*, pjsip_status_code* code,
               pjsua_call_setting*) {
    if (!w4sua_offer_addresses_usable(callId, offer)) {
        W4_LOG_WARN("call " << callId << ": offer of an address family our media cannot use refused");
        *code = PJSIP_SC_NOT_ACCEPTABLE_HERE;
    }
}

// A 3xx answer to a call the client placed: the call ends rather than
// following the target the remote party names.
pjsip_redirect_op onRedirected(pjsua_call_id callId, const pjsip_uri*, const pjsip_event*) {
    W4_LOG_WARN("call " << callId << ": redirection not followed");
    return PJSIP_REDIRECT_STOP;
}

// A SUBSCRIBE: pjsua would accept it and send our presence.
void onIncomingSubscribe(pjsua_acc_id accountId, pjsua_srv_pres*, pjsua_buddy_id, const pj_str_t* from,
                         pjsip_rx_data*, pjsip_status_code* code, pj_str_t* reason, pjsua_msg_data*) {
    W4_LOG_WARN("account " << accountId << ": subscription of " << text(from) << " refused");
    *code = static_cast<pjsip_status_code>(PJSIPRemoteRequests::RefusalCode);
    *reason = pj_str(const_cast<char*>("Decline"));
}

} // namespace

void PJSIPRemoteRequests::configure(pjsua_config& config) {
    config.cb.on_call_transfer_request = nullptr;
    config.cb.on_call_transfer_request2 = &onTransferRequest;
    config.cb.on_call_replace_request = nullptr;
    config.cb.on_call_replace_request2 = &onReplaceRequest;
    config.cb.on_call_redirected = &onRedirected;
    config.cb.on_incoming_subscribe = &onIncomingSubscribe;
    config.cb.on_call_rx_offer = &onRxOffer;
    // pjsua's module for message-summary NOTIFYs that no subscription asked
    // for would answer them 200.
    config.enable_unsolicited_mwi = PJ_FALSE;
}

pj_status_t PJSIPRemoteRequests::install(pjsip_endpoint* endpoint) {
    return w4sua_admission_rule_register(endpoint);
}

} // namespace W4
