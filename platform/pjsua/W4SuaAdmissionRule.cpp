#include "W4SuaAdmissionRule.h"

#include "W4SuaEndpointModule.h"
#include "W4SuaLog.h"
#include "W4SuaOfferCheck.h"
#include "W4SuaRemoteRequests.h"

#include <atomic>

#include <pjsip-simple/evsub.h>
#include <pjsua-lib/pjsua_internal.h>

// Not "w4sua...": the helper files those senders under the media stack.
#define THIS_SENDER "w4admission"

namespace {

const pj_str_t kReplacesName = {const_cast<char*>("Replaces"), 8};

// What an account that cannot take calls answers: try another account.
const int kTryAnotherAccount = 499;

// The endpoint the module was last registered with.
pjsip_endpoint* g_endpoint = NULL;

void refuse(pjsip_rx_data* rdata, int code, const char* what)
{
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "%s from %s:%d refused with %d", what, rdata->pkt_info.src_name,
              rdata->pkt_info.src_port, code);
    if (pjsip_endpt_respond(g_endpoint, NULL, rdata, code, NULL, NULL, NULL, NULL) != PJ_SUCCESS)
        pjsip_endpt_respond_stateless(g_endpoint, rdata, code, NULL, NULL, NULL);
}

// A stranger is answered without a transaction: a flood of INVITEs costs no
// memory and no retransmissions, and a repeated INVITE is answered again.
// The first refusal and then every thousandth is logged, so that a flood
// does not fill the log.
void refuseStranger(pjsip_rx_data* rdata)
{
    static std::atomic<unsigned long> refused{0};
    const unsigned long count = ++refused;
    if (count % 1000 == 1)
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "INVITE from %s:%d, not one of its provider's servers, refused with 403 (%lu so far)",
                  rdata->pkt_info.src_name, rdata->pkt_info.src_port, count);
    pjsip_endpt_respond_stateless(g_endpoint, rdata, PJSIP_SC_FORBIDDEN, NULL, NULL, NULL);
}

// An INVITE for an account no registrar has answered yet (still
// registering, or its registrar never answered) is answered as the account
// would answer it, 499 (try another account), without a transaction either:
// a flood at such an account takes no call slot or media socket from the
// registered ones. Logged as the first refusal of strangers is.
void refuseUnregistered(pjsip_rx_data* rdata)
{
    static std::atomic<unsigned long> refused{0};
    const unsigned long count = ++refused;
    if (count % 1000 == 1)
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN,
                  "Incoming call for unregistered account; declined with request to use another account "
                  "(INVITE from %s:%d, %lu so far)",
                  rdata->pkt_info.src_name, rdata->pkt_info.src_port, count);
    pjsip_endpt_respond_stateless(g_endpoint, rdata, kTryAnotherAccount, NULL, NULL, NULL);
}

// Whether the account is one of pjsua's that has asked a registrar (its
// registration is under way) and that no registrar has answered yet. An
// account that never asked is left to pjsua and to the account.
bool awaitsRegistrar(pjsua_acc_id account)
{
    if (account < 0 || account >= static_cast<pjsua_acc_id>(PJ_ARRAY_SIZE(pjsua_var.acc)))
        return false;
    PJSUA_LOCK();
    const bool asked = pjsua_acc_is_valid(account) && pjsua_var.acc[account].regc != NULL;
    PJSUA_UNLOCK();
    if (!asked)
        return false;
    return !w4sua_provider_has_registrar(account);
}

pj_bool_t on_rx_request(pjsip_rx_data* rdata)
{
    const pjsip_msg* msg = rdata->msg_info.msg;
    if (pjsip_rdata_get_dlg(rdata) || pjsip_rdata_get_tsx(rdata))
        return PJ_FALSE;
    if (msg->line.req.method.id == PJSIP_INVITE_METHOD) {
        // pjsua is not running (being made or ended): it takes no call.
        const bool running = pjsua_get_state() == PJSUA_STATE_RUNNING;
        // The account pjsua would give the call to. Strangers first, so
        // that whatever they write (Replaces too) costs no transaction.
        const pjsua_acc_id account = running ? pjsua_acc_find_for_incoming(rdata) : PJSUA_INVALID_ID;
        if (running && awaitsRegistrar(account)) {
            refuseUnregistered(rdata);
            return PJ_TRUE;
        }
        if (running && !w4sua_provider_admits(account, &rdata->pkt_info.src_addr,
                                                   static_cast<pjsip_transport_type_e>(rdata->tp_info.transport->key.type))) {
            refuseStranger(rdata);
            return PJ_TRUE;
        }
        if (pjsip_msg_find_hdr_by_name(msg, &kReplacesName, NULL)) {
            refuse(rdata, W4SUA_REMOTE_REQUEST_REFUSAL, "INVITE with Replaces");
            return PJ_TRUE;
        }
        if (!running)
            return PJ_FALSE;
        if (!w4sua_offer_check_initial_usable(account, rdata)) {
            refuse(rdata, PJSIP_SC_NOT_ACCEPTABLE_HERE, "INVITE offering a media address its call cannot use");
            return PJ_TRUE;
        }
        return PJ_FALSE;
    }
    if (pjsip_method_cmp(&msg->line.req.method, pjsip_get_notify_method()) == 0) {
        refuse(rdata, PJSIP_SC_CALL_TSX_DOES_NOT_EXIST, "NOTIFY outside a subscription");
        return PJ_TRUE;
    }
    return PJ_FALSE;
}

pjsip_module g_module = {
    NULL, NULL,                                  // prev, next
    {const_cast<char*>("mod-w4-admission"), 16}, // name
    -1,                                          // id
    PJSIP_MOD_PRIORITY_APPLICATION - 1,          // priority: before pjsua's
    NULL, NULL, NULL, NULL,                      // load, start, stop, unload
    &on_rx_request,                              // on_rx_request
    NULL, NULL, NULL, NULL,                      // on_rx_response, on_tx_request, on_tx_response, on_tsx_state
};

// A destroyed endpoint let go of the module; a new one takes it anew, with
// pjsua's accounts, none of which has a registrar yet.
void forgetEndpoint()
{
    w4sua_provider_reset();
    // Before pjsua_start: no request is received yet.
    pjsua_var.ua_cfg.cb.on_acc_find_for_incoming = &w4sua_provider_find_account;
}

} // namespace

pj_status_t w4sua_admission_rule_register(pjsip_endpoint* endpt)
{
    PJ_ASSERT_RETURN(endpt, PJ_EINVAL);
    const pj_status_t status = w4sua_endpoint_module_register(endpt, &g_module, &g_endpoint, &forgetEndpoint);
    if (status != PJ_SUCCESS)
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Unable to register the admission rule:%d", status);
    return status;
}
