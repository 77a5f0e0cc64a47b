#include "W4SuaRequestFilter.h"

#include "W4SuaLog.h"

#include <pjsip-simple/evsub.h>

// Not "w4sua...": the helper files those senders under the media stack.
#define THIS_SENDER "w4reqfilter"

namespace {

const pj_str_t kReplacesName = {const_cast<char*>("Replaces"), 8};

// The endpoint the module was last registered with.
pjsip_endpoint* g_endpoint = NULL;

void refuse(pjsip_rx_data* rdata, int code, const char* what)
{
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "%s from %s:%d refused with %d", what, rdata->pkt_info.src_name,
              rdata->pkt_info.src_port, code);
    if (pjsip_endpt_respond(g_endpoint, NULL, rdata, code, NULL, NULL, NULL, NULL) != PJ_SUCCESS)
        pjsip_endpt_respond_stateless(g_endpoint, rdata, code, NULL, NULL, NULL);
}

pj_bool_t on_rx_request(pjsip_rx_data* rdata)
{
    const pjsip_msg* msg = rdata->msg_info.msg;
    if (pjsip_rdata_get_dlg(rdata) || pjsip_rdata_get_tsx(rdata))
        return PJ_FALSE;
    if (msg->line.req.method.id == PJSIP_INVITE_METHOD) {
        if (!pjsip_msg_find_hdr_by_name(msg, &kReplacesName, NULL))
            return PJ_FALSE;
        refuse(rdata, PJSIP_SC_DECLINE, "INVITE with Replaces");
        return PJ_TRUE;
    }
    if (pjsip_method_cmp(&msg->line.req.method, pjsip_get_notify_method()) == 0) {
        refuse(rdata, PJSIP_SC_CALL_TSX_DOES_NOT_EXIST, "NOTIFY outside a subscription");
        return PJ_TRUE;
    }
    return PJ_FALSE;
}

pjsip_module g_module = {
    NULL, NULL,                               // prev, next
    {const_cast<char*>("mod-w4-refuse"), 13}, // name
    -1,                                       // id
    PJSIP_MOD_PRIORITY_APPLICATION - 1,       // priority: before pjsua's
    NULL, NULL, NULL, NULL,                   // load, start, stop, unload
    &on_rx_request,                           // on_rx_request
    NULL, NULL, NULL, NULL,                   // on_rx_response, on_tx_request, on_tx_response, on_tsx_state
};

} // namespace

pj_status_t w4sua_request_filter_register(pjsip_endpoint* endpt)
{
    PJ_ASSERT_RETURN(endpt, PJ_EINVAL);
    // pjsip sets the id back to -1 when its endpoint unloads the module.
    if (g_module.id != -1 && g_endpoint == endpt)
        return PJ_SUCCESS;
    // A destroyed endpoint let go of the module; a new one takes it anew.
    g_module.id = -1;
    g_module.prev = g_module.next = NULL;
    g_endpoint = endpt;
    pj_status_t status = pjsip_endpt_register_module(endpt, &g_module);
    if (status != PJ_SUCCESS) {
        g_module.id = -1;
        g_endpoint = NULL;
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Unable to register the request filter:%d", status);
    }
    return status;
}
