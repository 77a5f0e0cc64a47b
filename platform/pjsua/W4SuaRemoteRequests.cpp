#include "W4SuaRemoteRequests.h"

#include "W4SuaLog.h"

// Not "w4sua...": the helper files those senders under the media stack.
#define THIS_SENDER "w4remotereq"

namespace {

char kDecline[] = "Decline";

int length(const pj_str_t* value)
{
    return value && value->ptr && value->slen > 0 ? int(value->slen) : 0;
}

const char* text(const pj_str_t* value)
{
    return length(value) ? value->ptr : "";
}

// A REFER inside a call: the call goes on.
void onTransferRequest(pjsua_call_id call, const pj_str_t* target, pjsip_status_code* code, pjsua_call_setting*)
{
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "call %d: transfer to %.*s refused", call, length(target), text(target));
    *code = static_cast<pjsip_status_code>(W4SUA_REMOTE_REQUEST_REFUSAL);
}

// An INVITE whose Replaces names a call of ours, on any path that still
// reaches pjsua: the call goes on.
void onReplaceRequest(pjsua_call_id call, pjsip_rx_data*, int* code, pj_str_t* reason, pjsua_call_setting*)
{
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "call %d: replacement refused", call);
    *code = W4SUA_REMOTE_REQUEST_REFUSAL;
    *reason = pj_str(kDecline);
}

// A 3xx answer to a call the client placed: the call ends.
pjsip_redirect_op onRedirected(pjsua_call_id call, const pjsip_uri*, const pjsip_event*)
{
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "call %d: redirection not followed", call);
    return PJSIP_REDIRECT_STOP;
}

// A SUBSCRIBE.
void onIncomingSubscribe(pjsua_acc_id account, pjsua_srv_pres*, pjsua_buddy_id, const pj_str_t* from,
                         pjsip_rx_data*, pjsip_status_code* code, pj_str_t* reason, pjsua_msg_data*)
{
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "account %d: subscription of %.*s refused", account, length(from),
              text(from));
    *code = static_cast<pjsip_status_code>(W4SUA_REMOTE_REQUEST_REFUSAL);
    *reason = pj_str(kDecline);
}

} // namespace

void w4sua_remote_requests_refuse(pjsua_config* config)
{
    config->cb.on_call_transfer_request = NULL;
    config->cb.on_call_transfer_request2 = &onTransferRequest;
    config->cb.on_call_replace_request = NULL;
    config->cb.on_call_replace_request2 = &onReplaceRequest;
    config->cb.on_call_redirected = &onRedirected;
    config->cb.on_incoming_subscribe = &onIncomingSubscribe;
}
