/*
 * Checks whether the connection addresses in an SDP match the address family of an account's
 * media. The two call-based checks look up the call's account (and, for an answer, its negotiated
 * remote SDP) and pass it to the account-based check.
 */
#include "W4SuaOfferCheck.h"

#include <pjsua-lib/pjsua_internal.h>

pj_bool_t w4sua_sdp_addresses_usable(pjsua_acc_id account, const pjmedia_sdp_session* sdp) {
    if (!sdp || !pjsua_acc_is_valid(account))
        return PJ_FALSE;
    // Any setting other than PJSUA_IPV6_DISABLED requires IP6, so an IP4 stream then fails the
    // check.
    const bool ipv6 = pjsua_var.acc[account].cfg.ipv6_media_use != PJSUA_IPV6_DISABLED;
    const char* family = ipv6 ? "IP6" : "IP4";
    for (unsigned i = 0; i < sdp->media_count; ++i) {
        const pjmedia_sdp_media* media = sdp->media[i];
        // A null media line, or one with port 0 (a refused stream), is not checked.
        if (!media || media->desc.port == 0)
            continue;
        const pjmedia_sdp_conn* conn = media->conn ? media->conn : sdp->conn;
        // A line with neither its own nor a session connection fails the check.
        if (!conn || pj_stricmp2(&conn->net_type, "IN") != 0 || pj_stricmp2(&conn->addr_type, family) != 0)
            return PJ_FALSE;
    }
    return PJ_TRUE;
}

pj_bool_t w4sua_offer_addresses_usable(pjsua_call_id call, const pjmedia_sdp_session* offer) {
    if (call < 0 || call >= static_cast<pjsua_call_id>(pjsua_var.ua_cfg.max_calls))
        return PJ_FALSE;
    return w4sua_sdp_addresses_usable(pjsua_var.calls[call].acc_id, offer);
}

pj_bool_t w4sua_call_answer_usable(pjsua_call_id call) {
    // An unknown call id is let through here, whereas the offer check refuses it.
    if (call < 0 || call >= static_cast<pjsua_call_id>(pjsua_var.ua_cfg.max_calls))
        return PJ_TRUE;
    const pjsua_call& entry = pjsua_var.calls[call];
    const pjmedia_sdp_session* remote = nullptr;
    if (!entry.inv || !entry.inv->neg || pjmedia_sdp_neg_get_active_remote(entry.inv->neg, &remote) != PJ_SUCCESS ||
        !remote)
        return PJ_TRUE;
    return w4sua_sdp_addresses_usable(entry.acc_id, remote);
}
