#include "W4SuaOfferCheck.h"

#include <pjsua-lib/pjsua_internal.h>

namespace {

// Whether pjmedia sends to this connection address with transports of the
// family asked for as it stands: a literal address of that family. A name
// is refused rather than looked up (pjmedia would look it up after the
// answer is given, and then try the other family too).
bool connectionUsable(const pjmedia_sdp_conn* conn, bool ipv6) {
    if (!conn || pj_stricmp2(&conn->net_type, "IN") != 0 || pj_stricmp2(&conn->addr_type, ipv6 ? "IP6" : "IP4") != 0)
        return false;
    pj_in6_addr address;
    if (conn->addr.slen <= 0)
        return false;
    return pj_inet_pton(ipv6 ? pj_AF_INET6() : pj_AF_INET(), &conn->addr, &address) == PJ_SUCCESS;
}

bool validCall(pjsua_call_id call) {
    return call >= 0 && call < static_cast<pjsua_call_id>(pjsua_var.ua_cfg.max_calls);
}

} // namespace

pj_bool_t w4sua_sdp_addresses_usable(pjsua_acc_id account, const pjmedia_sdp_session* sdp) {
    if (!sdp || !pjsua_acc_is_valid(account))
        return PJ_FALSE;
    const bool ipv6 = pjsua_var.acc[account].cfg.ipv6_media_use != PJSUA_IPV6_DISABLED;
    for (unsigned i = 0; i < sdp->media_count; ++i) {
        const pjmedia_sdp_media* media = sdp->media[i];
        if (!media || media->desc.port == 0)
            continue;
        if (!connectionUsable(media->conn ? media->conn : sdp->conn, ipv6))
            return PJ_FALSE;
    }
    return PJ_TRUE;
}

pj_bool_t w4sua_offer_addresses_usable(pjsua_call_id call, const pjmedia_sdp_session* offer) {
    if (!validCall(call))
        return PJ_FALSE;
    return w4sua_sdp_addresses_usable(pjsua_var.calls[call].acc_id, offer);
}

pj_bool_t w4sua_call_answer_usable(pjsua_call_id call) {
    if (!validCall(call))
        return PJ_TRUE;
    const pjsua_call& entry = pjsua_var.calls[call];
    const pjmedia_sdp_session* remote = nullptr;
    if (!entry.inv || !entry.inv->neg || pjmedia_sdp_neg_get_active_remote(entry.inv->neg, &remote) != PJ_SUCCESS ||
        !remote)
        return PJ_TRUE;
    return w4sua_sdp_addresses_usable(entry.acc_id, remote);
}

namespace {

char g_unusable_reason[] = "Media address unusable";

// On pjsua's timer, after the ACK of an answer in a 2xx is sent.
void endCallOfUnusableAnswer(void* data) {
    const auto call = static_cast<pjsua_call_id>(reinterpret_cast<pj_ssize_t>(data));
    pjsua_call_info info;
    if (pjsua_call_get_info(call, &info) != PJ_SUCCESS || info.state == PJSIP_INV_STATE_DISCONNECTED)
        return;
    PJSUA_LOCK();
    const bool usable = w4sua_call_answer_usable(call);
    PJSUA_UNLOCK();
    if (usable)
        return;
    const pj_str_t reason = pj_str(g_unusable_reason);
    pjsua_call_hangup(call, PJSIP_SC_NOT_ACCEPTABLE_HERE, &reason, nullptr);
}

} // namespace

pj_bool_t w4sua_call_end_if_answer_unusable(pjsua_call_id call) {
    // Early media is left to pjsua, which cancels the call if it cannot
    // start it.
    if (!validCall(call) || !pjsua_var.calls[call].inv ||
        pjsua_var.calls[call].inv->state < PJSIP_INV_STATE_CONNECTING || w4sua_call_answer_usable(call))
        return PJ_FALSE;
    pjsua_schedule_timer2(&endCallOfUnusableAnswer, reinterpret_cast<void*>(static_cast<pj_ssize_t>(call)), 0);
    return PJ_TRUE;
}

const char* const w4sua_unusable_answer_error =
    "the answer names a media address the call cannot use (not an IPv4 address: IPv6 or a host name)";

pj_bool_t w4sua_call_ended_for_answer(const pjsua_call_info* info, const pjsip_event* event) {
    if (!info || info->state != PJSIP_INV_STATE_DISCONNECTED || info->last_status != PJSIP_SC_NOT_ACCEPTABLE_HERE ||
        w4sua_call_answer_usable(info->id))
        return PJ_FALSE;
    if (event && event->type == PJSIP_EVENT_TSX_STATE && event->body.tsx_state.type == PJSIP_EVENT_RX_MSG) {
        const pjsip_msg* msg = event->body.tsx_state.src.rdata->msg_info.msg;
        const int code = msg->type == PJSIP_RESPONSE_MSG ? msg->line.status.code : 0;
        if (code >= 300 && code != PJSIP_SC_REQUEST_TERMINATED && code != PJSIP_SC_NOT_ACCEPTABLE_HERE)
            return PJ_FALSE;
    }
    return PJ_TRUE;
}
