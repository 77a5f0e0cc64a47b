#include "W4SuaOfferCheck.h"

#include "W4SuaCallSrtp.h"
#include "W4SuaLog.h"

#include <pjsua-lib/pjsua_internal.h>

#include <mutex>
#include <string>

namespace {

// Whether an address literal of the family is one the call's media can send
// to: not a multicast group (a call's peer is one host; its stream would
// carry the microphone to every member of the group). 0.0.0.0 (and "::"),
// the old form of putting a call on hold, is usable: pjmedia sends nothing
// to it.
bool unicast(const pj_in6_addr& address, bool ipv6) {
    if (ipv6)
        return address.s6_addr[0] != 0xff;
    return (address.s6_addr[0] & 0xf0) != 0xe0;
}

// Whether an address an SDP names (net type, address type, address) is a
// literal of the family asked for, under that family's type. A name is
// refused rather than looked up (pjmedia would look it up when the media
// starts, and then try the other family too).
bool addressUsable(const pj_str_t& netType, const pj_str_t& addrType, const pj_str_t& addr, bool ipv6) {
    if (pj_stricmp2(&netType, "IN") != 0 || pj_stricmp2(&addrType, ipv6 ? "IP6" : "IP4") != 0)
        return false;
    if (addr.slen <= 0 || addr.slen >= PJ_INET6_ADDRSTRLEN)
        return false;
    pj_in6_addr address;
    pj_bzero(&address, sizeof address);
    return pj_inet_pton(ipv6 ? pj_AF_INET6() : pj_AF_INET(), &addr, &address) == PJ_SUCCESS &&
           unicast(address, ipv6);
}

bool connectionUsable(const pjmedia_sdp_conn* conn, bool ipv6) {
    return conn && addressUsable(conn->net_type, conn->addr_type, conn->addr, ipv6);
}

// Whether the media line's addresses are usable: its connection (its own or
// the session's) and the address of an "a=rtcp" naming one.
bool lineUsable(const pjmedia_sdp_session* sdp, const pjmedia_sdp_media* media, bool ipv6) {
    if (!connectionUsable(media->conn ? media->conn : sdp->conn, ipv6))
        return false;
    for (unsigned i = 0; i < media->attr_count; ++i) {
        const pjmedia_sdp_attr* attr = media->attr[i];
        if (!attr || pj_stricmp2(&attr->name, "rtcp") != 0)
            continue;
        pjmedia_sdp_rtcp_attr rtcp;
        if (pjmedia_sdp_attr_get_rtcp(attr, &rtcp) != PJ_SUCCESS)
            return false;
        if (rtcp.addr.slen > 0 && !addressUsable(rtcp.net_type, rtcp.addr_type, rtcp.addr, ipv6))
            return false;
    }
    return true;
}

bool isAudio(const pjmedia_sdp_media* media) {
    return pj_stricmp2(&media->desc.media, "audio") == 0;
}

bool validCall(pjsua_call_id call) {
    return call >= 0 && call < static_cast<pjsua_call_id>(pjsua_var.ua_cfg.max_calls);
}

bool accountUsesIpv6(pjsua_acc_id account) {
    return pjsua_var.acc[account].cfg.ipv6_media_use != PJSUA_IPV6_DISABLED;
}

// The payload type a format of a media line names, or -1 when it is no
// number from 0 to 127.
int payloadType(const pj_str_t& format) {
    if (format.slen <= 0 || format.slen > 3)
        return -1;
    int type = 0;
    for (pj_ssize_t i = 0; i < format.slen; ++i) {
        if (format.ptr[i] < '0' || format.ptr[i] > '9')
            return -1;
        type = type * 10 + (format.ptr[i] - '0');
    }
    return type <= 127 ? type : -1;
}

bool rtpmapOf(const pjmedia_sdp_media* media, const pj_str_t& format, pjmedia_sdp_rtpmap* rtpmap) {
    const pjmedia_sdp_attr* attr = pjmedia_sdp_media_find_attr2(media, "rtpmap", &format);
    return attr && pjmedia_sdp_attr_get_rtpmap(attr, rtpmap) == PJ_SUCCESS;
}

// Telephone events and comfort noise ride beside a codec: alone they carry
// no voice.
bool carriesVoice(const pj_str_t& encoding) {
    return pj_stricmp2(&encoding, "telephone-event") != 0 && pj_stricmp2(&encoding, "CN") != 0;
}

// Channel counts as an rtpmap gives them: none stands for one.
bool sameChannels(const pj_str_t& a, const pj_str_t& b) {
    if (pj_stricmp(&a, &b) == 0)
        return true;
    const pj_str_t one = pj_str(const_cast<char*>("1"));
    return (a.slen == 0 && pj_strcmp(&b, &one) == 0) || (b.slen == 0 && pj_strcmp(&a, &one) == 0);
}

// Whether the offered format i matches a codec of the phone's own audio
// line, as pjmedia's negotiator matches them: a static payload type by its
// number, a dynamic one by its rtpmap's encoding, clock rate and channels
// against any of the phone's codecs with an rtpmap (a static one too: an
// offer may carry PCMU under a dynamic number).
bool formatUsable(const pjmedia_sdp_media* offered, unsigned i, const pjmedia_sdp_media* local) {
    const int type = payloadType(offered->desc.fmt[i]);
    if (type < 0)
        return false;
    pjmedia_sdp_rtpmap theirs;
    const bool mapped = rtpmapOf(offered, offered->desc.fmt[i], &theirs);
    if (type >= 96 && (!mapped || !carriesVoice(theirs.enc_name)))
        return false;
    for (unsigned j = 0; j < local->desc.fmt_count; ++j) {
        const int ourType = payloadType(local->desc.fmt[j]);
        if (ourType < 0)
            continue;
        pjmedia_sdp_rtpmap ours;
        const bool ourMapped = rtpmapOf(local, local->desc.fmt[j], &ours);
        if (ourMapped && !carriesVoice(ours.enc_name))
            continue;
        if (type < 96) {
            if (type == ourType)
                return true;
        } else if (ourMapped && pj_stricmp(&theirs.enc_name, &ours.enc_name) == 0 &&
                   theirs.clock_rate == ours.clock_rate && sameChannels(theirs.param, ours.param)) {
            return true;
        }
    }
    return false;
}

// How pjsua ranks an offered audio line for a call of an account with the
// SRTP use given, when it chooses the line the call's audio takes: by its
// transport, then lower for a disabled (port 0) or an inactive line.
int audioLineRank(const pjmedia_sdp_session* sdp, const pjmedia_sdp_media* media, pjmedia_srtp_use srtp) {
    int rank = 1;
    const pj_uint32_t proto = pjmedia_sdp_transport_get_proto(&media->desc.transport);
    if (PJMEDIA_TP_PROTO_HAS_FLAG(proto, PJMEDIA_TP_PROTO_RTP_SAVP))
        rank += srtp == PJMEDIA_SRTP_DISABLED ? -5 : 1;
    else if (PJMEDIA_TP_PROTO_HAS_FLAG(proto, PJMEDIA_TP_PROTO_RTP_AVP))
        rank += srtp == PJMEDIA_SRTP_MANDATORY ? -5 : srtp == PJMEDIA_SRTP_DISABLED ? 1 : 0;
    else
        rank -= 10;
    if (media->desc.port == 0)
        rank -= 10;
    const pjmedia_sdp_conn* conn = media->conn ? media->conn : sdp->conn;
    if (pjmedia_sdp_media_find_attr2(media, "inactive", nullptr) ||
        (conn && pj_strcmp2(&conn->addr, "0.0.0.0") == 0))
        rank -= 1;
    return rank;
}

// The audio line pjsua gives the call: the best ranked, the first of equal
// ones. Only that line is negotiated; every other audio line is answered
// disabled, so a codec offered only there cannot be answered.
const pjmedia_sdp_media* callAudioLine(const pjmedia_sdp_session* sdp, pjmedia_srtp_use srtp) {
    const pjmedia_sdp_media* best = nullptr;
    int bestRank = 0;
    for (unsigned m = 0; m < sdp->media_count && m < PJSUA_MAX_CALL_MEDIA; ++m) {
        const pjmedia_sdp_media* media = sdp->media[m];
        if (!media || !isAudio(media))
            continue;
        const int rank = audioLineRank(sdp, media, srtp);
        if (!best || rank > bestRank) {
            best = media;
            bestRank = rank;
        }
    }
    return best;
}

// Whether the audio line pjsua gives the call, with a port, offers a codec
// the phone can answer with: its own audio line, made from the codecs
// enabled now, as pjsua makes it for the answer.
bool offersUsableCodec(const pjmedia_sdp_session* sdp, pjmedia_srtp_use srtp) {
    pj_pool_t* pool = pjsua_pool_create("w4offer", 2048, 1024);
    if (!pool)
        return true; // left to pjsua's own negotiation
    pjmedia_sock_info socket;
    pj_bzero(&socket, sizeof socket);
    socket.rtp_sock = PJ_INVALID_SOCKET;
    socket.rtcp_sock = PJ_INVALID_SOCKET;
    pj_str_t loopback = pj_str(const_cast<char*>("127.0.0.1"));
    pj_sockaddr_init(pj_AF_INET(), &socket.rtp_addr_name, &loopback, 9);
    pj_sockaddr_init(pj_AF_INET(), &socket.rtcp_addr_name, &loopback, 10);
    pjmedia_sdp_media* local = nullptr;
    bool usable = true;
    if (pjmedia_endpt_create_audio_sdp(pjsua_get_pjmedia_endpt(), pool, &socket, nullptr, &local) == PJ_SUCCESS &&
        local) {
        usable = false;
        const pjmedia_sdp_media* media = callAudioLine(sdp, srtp);
        if (media && media->desc.port != 0) {
            for (unsigned i = 0; i < media->desc.fmt_count && !usable; ++i)
                usable = formatUsable(media, i, local);
        }
    }
    pj_pool_release(pool);
    return usable;
}

} // namespace

pj_bool_t w4sua_offer_check_sdp_usable(pjsua_acc_id account, const pjmedia_sdp_session* sdp) {
    if (!sdp || !pjsua_acc_is_valid(account))
        return PJ_FALSE;
    const bool ipv6 = accountUsesIpv6(account);
    // Only audio lines carry media: any other line is answered disabled
    // (port 0) and its addresses are never used.
    for (unsigned i = 0; i < sdp->media_count; ++i) {
        const pjmedia_sdp_media* media = sdp->media[i];
        if (!media || media->desc.port == 0 || !isAudio(media))
            continue;
        if (!lineUsable(sdp, media, ipv6))
            return PJ_FALSE;
    }
    return PJ_TRUE;
}

pj_bool_t w4sua_offer_check_initial_usable(pjsua_acc_id account, pjsip_rx_data* rdata) {
    if (!rdata || !pjsua_acc_is_valid(account))
        return PJ_TRUE;
    // The body parsed once, for pjsua too; a body that is no SDP is left to
    // pjsua, which refuses it.
    const pjsip_rdata_sdp_info* info = pjsip_rdata_get_sdp_info(rdata);
    if (!info || !info->sdp || info->sdp_err != PJ_SUCCESS)
        return PJ_TRUE;
    if (!w4sua_offer_check_sdp_usable(account, info->sdp))
        return PJ_FALSE;
    const pjmedia_srtp_use srtp = pjsua_var.acc[account].cfg.use_srtp;
    if (!offersUsableCodec(info->sdp, srtp)) {
        W4SUA_LOG("w4offer", W4SUA_LOG_WARN, "INVITE from %s:%d offers no audio codec this phone can use",
                  rdata->pkt_info.src_name, rdata->pkt_info.src_port);
        return PJ_FALSE;
    }
    if (!w4sua_call_srtp_line_usable(callAudioLine(info->sdp, srtp), srtp)) {
        W4SUA_LOG("w4offer", W4SUA_LOG_WARN, "INVITE from %s:%d offers SRTP keys this phone cannot use",
                  rdata->pkt_info.src_name, rdata->pkt_info.src_port);
        return PJ_FALSE;
    }
    return PJ_TRUE;
}

pj_bool_t w4sua_offer_check_reoffer_usable(pjsua_call_id call, const pjmedia_sdp_session* offer) {
    if (!w4sua_offer_check_addresses_usable(call, offer))
        return PJ_FALSE;
    // The audio line the call has, else the one pjsua would give it.
    const pjmedia_srtp_use srtp = w4sua_call_srtp_use(call);
    const int audio = pjsua_var.calls[call].audio_idx;
    const pjmedia_sdp_media* line = audio >= 0 && static_cast<unsigned>(audio) < offer->media_count
                                        ? offer->media[audio]
                                        : callAudioLine(offer, srtp);
    if (!w4sua_call_srtp_line_usable(call, line)) {
        W4SUA_LOG("w4offer", W4SUA_LOG_WARN, "Call %d: an offer %s refused", call,
                  w4sua_call_srtp_keys_required(call) ? "without usable SRTP keys in a call with SRTP"
                  : srtp == PJMEDIA_SRTP_DISABLED     ? "of SRTP in a call without it"
                                                      : "of SRTP keys this phone cannot use");
        return PJ_FALSE;
    }
    return PJ_TRUE;
}

pj_bool_t w4sua_offer_check_addresses_usable(pjsua_call_id call, const pjmedia_sdp_session* offer) {
    if (!validCall(call))
        return PJ_FALSE;
    if (!w4sua_offer_check_sdp_usable(pjsua_var.calls[call].acc_id, offer))
        return PJ_FALSE;
    // The call's audio stays in the line it is in: pjsua would disable that
    // line and leave the new one without a stream, the call accepted with
    // no audio.
    const int audio = pjsua_var.calls[call].audio_idx;
    if (audio >= 0 && offer && static_cast<unsigned>(audio) < offer->media_count) {
        const pjmedia_sdp_media* kept = offer->media[audio];
        if (kept && kept->desc.port == 0) {
            for (unsigned i = 0; i < offer->media_count; ++i)
                if (offer->media[i] && static_cast<int>(i) != audio && offer->media[i]->desc.port != 0 &&
                    isAudio(offer->media[i]))
                    return PJ_FALSE;
        }
    }
    return PJ_TRUE;
}

pj_bool_t w4sua_offer_check_answer_usable(pjsua_call_id call) {
    if (!validCall(call))
        return PJ_TRUE;
    const pjsua_call& entry = pjsua_var.calls[call];
    const pjmedia_sdp_session* remote = nullptr;
    if (!entry.inv || !entry.inv->neg || pjmedia_sdp_neg_get_active_remote(entry.inv->neg, &remote) != PJ_SUCCESS ||
        !remote)
        return PJ_TRUE;
    return w4sua_offer_check_sdp_usable(entry.acc_id, remote);
}

namespace {

char g_unusable_reason[] = "Media address unusable";

// Whether the call's own offer, made in its 2xx to an INVITE without one,
// was never answered: the ACK came with no answer or with a body that is no
// SDP, and pjsua left the call confirmed with no media.
bool offerUnanswered(pjsua_call_id call) {
    const pjsua_call& entry = pjsua_var.calls[call];
    return entry.inv && entry.inv->neg && entry.inv->state == PJSIP_INV_STATE_CONFIRMED &&
           pjmedia_sdp_neg_get_state(entry.inv->neg) == PJMEDIA_SDP_NEG_STATE_LOCAL_OFFER;
}

// Whether the call is ending already: pjsua ends a call whose first answer
// cannot start its media itself, on its hang-up timer after the ACK, and a
// second end would send a second BYE.
bool endingAlready(pjsua_call_id call) {
    const pjsua_call& entry = pjsua_var.calls[call];
    return entry.hanging_up || entry.hangup_timer.id || (entry.inv && entry.inv->cancelling);
}

// Whether the call's audio started with what was negotiated. pjsua marks an
// audio line whose transport could not start (an answer whose SRTP keys
// cannot be used: a tag that was not offered, an unknown suite, a key of the
// wrong length) PJSUA_CALL_MEDIA_ERROR, closes its transport and names no
// audio line of the call when none started; past the first answer it keeps
// the call, without sound.
bool audioStarted(pjsua_call_id call) {
    const pjsua_call& entry = pjsua_var.calls[call];
    if (entry.audio_idx >= 0)
        return true;
    for (unsigned i = 0; i < entry.med_cnt && i < PJSUA_MAX_CALL_MEDIA; ++i)
        if (entry.media[i].type == PJMEDIA_TYPE_AUDIO && entry.media[i].state == PJSUA_CALL_MEDIA_ERROR)
            return false;
    return true;
}

// Whether the call goes on with what was negotiated: its media addresses
// can be used, its own offer was answered, it kept the SRTP keys it
// requires, and its audio started (or pjsua is ending it for that already).
// Under pjsua's lock.
bool negotiatedUsable(pjsua_call_id call) {
    return w4sua_offer_check_answer_usable(call) && !offerUnanswered(call) && w4sua_call_srtp_kept(call) &&
           (audioStarted(call) || endingAlready(call));
}

// The SIP Call-ID of the call each end for an unusable answer was asked
// for: pjsua may give the call's id to a later call before the end's timer
// runs, and the end is then not that call's.
std::mutex g_unusableMutex;
std::string g_unusableCallIds[PJSUA_MAX_CALLS];

std::string text(const pj_str_t& value) {
    return value.ptr && value.slen > 0 ? std::string(value.ptr, static_cast<std::size_t>(value.slen)) : std::string();
}

// On pjsua's timer, after the ACK of an answer in a 2xx is sent.
void endCallOfUnusableAnswer(void* data) {
    const auto call = static_cast<pjsua_call_id>(reinterpret_cast<pj_ssize_t>(data));
    pjsua_call_info info;
    if (pjsua_call_get_info(call, &info) != PJ_SUCCESS || info.state == PJSIP_INV_STATE_DISCONNECTED)
        return;
    {
        std::lock_guard<std::mutex> lock(g_unusableMutex);
        if (g_unusableCallIds[call] != text(info.call_id))
            return;
    }
    PJSUA_LOCK();
    const bool usable = negotiatedUsable(call);
    PJSUA_UNLOCK();
    if (usable)
        return;
    const pj_str_t reason = pj_str(g_unusable_reason);
    pjsua_call_hangup(call, PJSIP_SC_NOT_ACCEPTABLE_HERE, &reason, nullptr);
}

} // namespace

pj_bool_t w4sua_offer_check_end_if_answer_unusable(pjsua_call_id call) {
    // Early media is left to pjsua, which cancels the call if it cannot
    // start it.
    if (!validCall(call) || !pjsua_var.calls[call].inv ||
        pjsua_var.calls[call].inv->state < PJSIP_INV_STATE_CONNECTING || negotiatedUsable(call))
        return PJ_FALSE;
    {
        std::lock_guard<std::mutex> lock(g_unusableMutex);
        g_unusableCallIds[call] = text(pjsua_var.calls[call].inv->dlg->call_id->id);
    }
    pjsua_schedule_timer2(&endCallOfUnusableAnswer, reinterpret_cast<void*>(static_cast<pj_ssize_t>(call)), 0);
    return PJ_TRUE;
}

const char* const w4sua_unusable_answer_error =
    "the answer names a media address the call cannot use (not an IPv4 address: IPv6 or a host name)";

pj_bool_t w4sua_offer_check_ended_for_answer(const pjsua_call_info* info, const pjsip_event* event) {
    if (!info || info->state != PJSIP_INV_STATE_DISCONNECTED || info->last_status != PJSIP_SC_NOT_ACCEPTABLE_HERE ||
        w4sua_offer_check_answer_usable(info->id))
        return PJ_FALSE;
    if (event && event->type == PJSIP_EVENT_TSX_STATE && event->body.tsx_state.type == PJSIP_EVENT_RX_MSG) {
        const pjsip_msg* msg = event->body.tsx_state.src.rdata->msg_info.msg;
        const int code = msg->type == PJSIP_RESPONSE_MSG ? msg->line.status.code : 0;
        if (code >= 300 && code != PJSIP_SC_REQUEST_TERMINATED && code != PJSIP_SC_NOT_ACCEPTABLE_HERE)
            return PJ_FALSE;
    }
    return PJ_TRUE;
}
