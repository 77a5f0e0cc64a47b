#include "W4PJSIPRemoteRequests.h"

#include <string>

#include <pjsip-simple/evsub.h>

#include "W4Log.h"

namespace W4 {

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
// and end our call. The module below refuses it earlier; this covers any
// path that still reaches pjsua.
void onReplaceRequest(pjsua_call_id callId, pjsip_rx_data*, int* code, pj_str_t* reason, pjsua_call_setting*) {
    W4_LOG_WARN("call " << callId << ": replacement refused");
    *code = PJSIPRemoteRequests::RefusalCode;
    *reason = pj_str(const_cast<char*>("Decline"));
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

const pj_str_t ReplacesName = {const_cast<char*>("Replaces"), 8};

void refuse(pjsip_rx_data* rdata, int code, const char* what) {
    W4_LOG_WARN(what << " from " << rdata->pkt_info.src_name << ":" << rdata->pkt_info.src_port << " refused with "
                     << code);
    pjsip_endpoint* endpoint = pjsua_get_pjsip_endpt();
    if (pjsip_endpt_respond(endpoint, nullptr, rdata, code, nullptr, nullptr, nullptr, nullptr) != PJ_SUCCESS)
        pjsip_endpt_respond_stateless(endpoint, rdata, code, nullptr, nullptr, nullptr);
}

// Before pjsua's own modules, for requests outside any dialog: an INVITE
// that carries Replaces is answered 603 whatever the state of the call it
// names (pjsua asks no callback for a call that is being hung up), and a
// NOTIFY, which no subscription of ours can await (the engine subscribes to
// nothing), 481 rather than nothing.
pj_bool_t onRxRequest(pjsip_rx_data* rdata) {
    const pjsip_msg* msg = rdata->msg_info.msg;
    if (pjsip_rdata_get_dlg(rdata) || pjsip_rdata_get_tsx(rdata))
        return PJ_FALSE;
    if (msg->line.req.method.id == PJSIP_INVITE_METHOD) {
        if (!pjsip_msg_find_hdr_by_name(msg, &ReplacesName, nullptr))
            return PJ_FALSE;
        refuse(rdata, PJSIPRemoteRequests::RefusalCode, "INVITE with Replaces");
        return PJ_TRUE;
    }
    if (pjsip_method_cmp(&msg->line.req.method, pjsip_get_notify_method()) == 0) {
        refuse(rdata, PJSIP_SC_CALL_TSX_DOES_NOT_EXIST, "NOTIFY outside a subscription");
        return PJ_TRUE;
    }
    return PJ_FALSE;
}

pjsip_module g_module = {
    nullptr, nullptr,                                  // prev, next
    {const_cast<char*>("mod-w4-refuse"), 13},          // name
    -1,                                                // id
    PJSIP_MOD_PRIORITY_APPLICATION - 1,                // priority: before pjsua's
    nullptr, nullptr, nullptr, nullptr,                // load, start, stop, unload
    &onRxRequest,                                      // on_rx_request
    nullptr, nullptr, nullptr, nullptr,                // on_rx_response, on_tx_request, on_tx_response, on_tsx_state
};

} // namespace

void PJSIPRemoteRequests::configure(pjsua_config& config) {
    config.cb.on_call_transfer_request = nullptr;
    config.cb.on_call_transfer_request2 = &onTransferRequest;
    config.cb.on_call_replace_request = nullptr;
    config.cb.on_call_replace_request2 = &onReplaceRequest;
    config.cb.on_call_redirected = &onRedirected;
    config.cb.on_incoming_subscribe = &onIncomingSubscribe;
    // pjsua's module for message-summary NOTIFYs that no subscription asked
    // for would answer them 200.
    config.enable_unsolicited_mwi = PJ_FALSE;
}

pj_status_t PJSIPRemoteRequests::install(pjsip_endpoint* endpoint) {
    // A destroyed endpoint unregistered the module; a new one takes it anew.
    g_module.id = -1;
    g_module.prev = g_module.next = nullptr;
    return pjsip_endpt_register_module(endpoint, &g_module);
}

} // namespace W4
