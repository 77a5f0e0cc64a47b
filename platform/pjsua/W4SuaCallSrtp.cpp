#include "W4SuaCallSrtp.h"

#include "W4SuaLog.h"

#include <pjlib-util/base64.h>
#include <pjsua-lib/pjsua_internal.h>

#include <cstring>
#include <mutex>
#include <string>

#define THIS_SENDER "w4srtp"

namespace {

// The longest key pjmedia decodes from an attribute, in bytes.
constexpr int MaxKeyLength = 128;

// The key length of each suite pjmedia knows (its master key and salt), by
// name; 0 for an unknown name.
int suiteKeyLength(const pj_str_t& name) {
    static const struct {
        const char* name;
        int length;
    } suites[] = {
        {"AEAD_AES_256_GCM", 44},        {"AEAD_AES_256_GCM_8", 44},      {"AES_256_CM_HMAC_SHA1_80", 46},
        {"AES_256_CM_HMAC_SHA1_32", 46}, {"AES_192_CM_HMAC_SHA1_80", 38}, {"AES_192_CM_HMAC_SHA1_32", 38},
        {"AEAD_AES_128_GCM", 28},        {"AEAD_AES_128_GCM_8", 28},      {"AES_CM_128_HMAC_SHA1_80", 30},
        {"AES_CM_128_HMAC_SHA1_32", 30},
    };
    for (const auto& suite : suites)
        if (pj_stricmp2(&name, suite.name) == 0)
            return suite.length;
    return 0;
}

// Whether the suite is one pjmedia offers and answers with (an adapter's
// default list: every suite it has, "NULL" aside).
bool suiteEnabled(const pj_str_t& name) {
    pjmedia_srtp_crypto suites[PJMEDIA_SRTP_MAX_CRYPTOS];
    unsigned count = PJMEDIA_SRTP_MAX_CRYPTOS;
    if (pjmedia_srtp_enum_crypto(&count, suites) != PJ_SUCCESS)
        return false;
    for (unsigned i = 0; i < count; ++i)
        if (pj_stricmp(&name, &suites[i].name) == 0)
            return true;
    return false;
}

// One crypto attribute as pjmedia's SDES keying reads it: "<tag> <suite>
// inline:<key>[|...]"; the tag decimal without leading zeroes, the key in
// base64 of at most MaxKeyLength bytes. False when it does not parse.
bool parseCrypto(const pj_str_t& value, unsigned long* tag, pj_str_t* suite, int* keyLength) {
    pj_str_t delim = pj_str(const_cast<char*>(" "));
    pj_str_t token;
    pj_ssize_t found = pj_strtok(&value, &delim, &token, 0);
    if (found == value.slen || (token.slen > 1 && *token.ptr == '0'))
        return false;
    for (pj_ssize_t i = 0; i < token.slen; ++i)
        if (!pj_isdigit(token.ptr[i]))
            return false;
    *tag = pj_strtoul(&token);
    found = pj_strtok(&value, &delim, &token, found + token.slen);
    if (found == value.slen)
        return false;
    *suite = token;
    delim = pj_str(const_cast<char*>(": "));
    found = pj_strtok(&value, &delim, &token, found + token.slen);
    if (found == value.slen || pj_stricmp2(&token, "inline") != 0)
        return false;
    delim = pj_str(const_cast<char*>("| "));
    found = pj_strtok(&value, &delim, &token, found + token.slen);
    if (found == value.slen || PJ_BASE64_TO_BASE256_LEN(token.slen) > MaxKeyLength)
        return false;
    pj_uint8_t key[MaxKeyLength];
    int length = MaxKeyLength;
    if (pj_base64_decode(&token, key, &length) != PJ_SUCCESS)
        return false;
    *keyLength = length;
    return true;
}

// The SRTP setting of a call's media transport when it is an SRTP adapter
// (the first transport-specific information is its own).
bool adapterSetting(pjmedia_transport* transport, pjmedia_srtp_setting* setting) {
    if (!transport)
        return false;
    pjmedia_transport_info info;
    pjmedia_transport_info_init(&info);
    if (pjmedia_transport_get_info(transport, &info) != PJ_SUCCESS || info.specific_info_cnt == 0 ||
        info.spc_info[0].type != PJMEDIA_TRANSPORT_TYPE_SRTP)
        return false;
    return pjmedia_transport_srtp_get_setting(transport, setting) == PJ_SUCCESS;
}

// Whether the adapter's SRTP runs.
bool adapterActive(pjmedia_transport* transport) {
    pjmedia_transport_info info;
    pjmedia_transport_info_init(&info);
    if (pjmedia_transport_get_info(transport, &info) != PJ_SUCCESS || info.specific_info_cnt == 0)
        return false;
    pjmedia_srtp_info srtp;
    std::memcpy(&srtp, info.spc_info[0].buffer, sizeof srtp);
    return srtp.active != PJ_FALSE;
}

// The SRTP use the adapter's far end signalled in its last SDP: mandatory
// for RTP/SAVP, optional for RTP/AVP.
pjmedia_srtp_use adapterPeerUse(pjmedia_transport* transport) {
    pjmedia_transport_info info;
    pjmedia_transport_info_init(&info);
    if (pjmedia_transport_get_info(transport, &info) != PJ_SUCCESS || info.specific_info_cnt == 0)
        return PJMEDIA_SRTP_DISABLED;
    pjmedia_srtp_info srtp;
    std::memcpy(&srtp, info.spc_info[0].buffer, sizeof srtp);
    return srtp.peer_use;
}

bool validCall(pjsua_call_id call) {
    return call >= 0 && call < static_cast<pjsua_call_id>(pjsua_var.ua_cfg.max_calls);
}

// The SRTP use each call settled on, by its SIP Call-ID: pjsua makes new
// transports for a call whose media it re-initialises (the re-INVITE after
// a change of the network), with the account's use, and may give the
// call's id to a later call meanwhile.
struct Settled {
    std::string callId;
    pjmedia_srtp_use use = PJMEDIA_SRTP_OPTIONAL;
    // Keys required on a line of either profile: the use stays optional,
    // so that pjmedia offers and answers in the profile the far end uses.
    bool keys = false;
};
std::mutex g_settledMutex;
Settled g_settled[PJSUA_MAX_CALLS];

std::string callIdOf(const pjsua_call& entry) {
    const pjsip_dialog* dialog = entry.inv ? entry.inv->dlg : entry.async_call.dlg;
    if (!dialog || !dialog->call_id || dialog->call_id->id.slen <= 0)
        return std::string();
    return std::string(dialog->call_id->id.ptr, static_cast<std::size_t>(dialog->call_id->id.slen));
}

void setUse(pjmedia_transport* transport, pjmedia_srtp_setting& setting, pjmedia_srtp_use use) {
    setting.use = use;
    pjmedia_transport_srtp_modify_setting(transport, &setting);
}

} // namespace

namespace {

// The line check below; keys: the line must carry a usable key whatever its
// profile (a call that took keys on an RTP/AVP line).
pj_bool_t lineUsable(const pjmedia_sdp_media* media, pjmedia_srtp_use use, bool keys) {
    if (!media || media->desc.port == 0)
        return PJ_TRUE;
    pj_uint32_t proto = pjmedia_sdp_transport_get_proto(&media->desc.transport);
    PJMEDIA_TP_PROTO_TRIM_FLAG(proto, PJMEDIA_TP_PROFILE_RTCP_FB);
    const bool savp = proto == PJMEDIA_TP_PROTO_RTP_SAVP;
    if (!savp && proto != PJMEDIA_TP_PROTO_RTP_AVP)
        return PJ_FALSE;
    if (use == PJMEDIA_SRTP_DISABLED)
        return savp ? PJ_FALSE : PJ_TRUE;
    if (use == PJMEDIA_SRTP_MANDATORY && !savp)
        return PJ_FALSE;
    // As pjmedia's answerer reads them: every attribute must parse, tags
    // must differ, and the first of a suite it has decides.
    unsigned long tags[64];
    unsigned count = 0;
    bool matched = false;
    for (unsigned i = 0; i < media->attr_count; ++i) {
        const pjmedia_sdp_attr* attr = media->attr[i];
        if (!attr || pj_stricmp2(&attr->name, "crypto") != 0)
            continue;
        unsigned long tag = 0;
        pj_str_t suite;
        int keyLength = 0;
        if (count == PJ_ARRAY_SIZE(tags) || !parseCrypto(attr->value, &tag, &suite, &keyLength))
            return PJ_FALSE;
        for (unsigned j = 0; j < count; ++j)
            if (tags[j] == tag)
                return PJ_FALSE;
        tags[count++] = tag;
        if (!matched && suiteEnabled(suite)) {
            if (keyLength != suiteKeyLength(suite))
                return PJ_FALSE;
            matched = true;
        }
    }
    // Optional use answers a plain line in the clear, keys or none.
    if (!savp && use == PJMEDIA_SRTP_OPTIONAL && !keys)
        return PJ_TRUE;
    return matched ? PJ_TRUE : PJ_FALSE;
}

// Whether the call's SRTP is settled (the entry is this call's, not an
// earlier one's of the same id). Under g_settledMutex.
bool settledHere(pjsua_call_id call, const std::string& callId) {
    return !callId.empty() && g_settled[call].callId == callId;
}

} // namespace

pj_bool_t w4sua_call_srtp_line_usable(const pjmedia_sdp_media* media, pjmedia_srtp_use use) {
    return lineUsable(media, use, false);
}

pj_bool_t w4sua_call_srtp_keys_required(pjsua_call_id call) {
    if (!validCall(call))
        return PJ_FALSE;
    if (w4sua_call_srtp_use(call) == PJMEDIA_SRTP_MANDATORY)
        return PJ_TRUE;
    const std::string callId = callIdOf(pjsua_var.calls[call]);
    std::lock_guard<std::mutex> lock(g_settledMutex);
    return settledHere(call, callId) && g_settled[call].keys ? PJ_TRUE : PJ_FALSE;
}

pj_bool_t w4sua_call_srtp_line_usable(pjsua_call_id call, const pjmedia_sdp_media* media) {
    const pjmedia_srtp_use use = w4sua_call_srtp_use(call);
    return lineUsable(media, use, use == PJMEDIA_SRTP_OPTIONAL && w4sua_call_srtp_keys_required(call));
}

pj_bool_t w4sua_call_srtp_kept(pjsua_call_id call) {
    if (!validCall(call))
        return PJ_TRUE;
    const pjsua_call& entry = pjsua_var.calls[call];
    const int audio = entry.audio_idx;
    pjmedia_srtp_setting setting;
    if (audio < 0 || static_cast<unsigned>(audio) >= entry.med_cnt ||
        !adapterSetting(entry.media[audio].tp, &setting) || setting.use != PJMEDIA_SRTP_OPTIONAL)
        return PJ_TRUE;
    return !w4sua_call_srtp_keys_required(call) || adapterActive(entry.media[audio].tp) ? PJ_TRUE : PJ_FALSE;
}

pjmedia_srtp_use w4sua_call_srtp_use(pjsua_call_id call) {
    if (!validCall(call))
        return PJMEDIA_SRTP_DISABLED;
    const pjsua_call& entry = pjsua_var.calls[call];
    const int audio = entry.audio_idx;
    pjmedia_srtp_setting setting;
    if (audio >= 0 && static_cast<unsigned>(audio) < entry.med_cnt &&
        adapterSetting(entry.media[audio].tp, &setting))
        return setting.use;
    return pjsua_acc_is_valid(entry.acc_id) ? pjsua_var.acc[entry.acc_id].cfg.use_srtp : PJMEDIA_SRTP_DISABLED;
}

void w4sua_call_srtp_settle(pjsua_call_id call) {
    if (!validCall(call))
        return;
    pjsua_call& entry = pjsua_var.calls[call];
    const std::string callId = callIdOf(entry);
    {
        // Settled once: a call that keeps keys on a plain line keeps its
        // adapters optional.
        std::lock_guard<std::mutex> lock(g_settledMutex);
        if (settledHere(call, callId))
            return;
    }
    for (unsigned i = 0; i < entry.med_cnt && i < PJSUA_MAX_CALL_MEDIA; ++i) {
        pjmedia_transport* transport = entry.media[i].tp;
        pjmedia_srtp_setting setting;
        if (entry.media[i].type != PJMEDIA_TYPE_AUDIO || !adapterSetting(transport, &setting) ||
            setting.use != PJMEDIA_SRTP_OPTIONAL)
            continue;
        // SRTP that runs is kept in the profile the far end used: keys on
        // an RTP/SAVP line make the use mandatory (RTP/SAVP from then on);
        // keys on an RTP/AVP line leave it optional, pjmedia then offering
        // and answering RTP/AVP with keys, and the keys are required by
        // the checks of later offers and answers (w4sua_call_srtp_line_usable,
        // w4sua_call_srtp_kept).
        pjmedia_srtp_use use = PJMEDIA_SRTP_DISABLED;
        bool keys = false;
        if (adapterActive(transport)) {
            keys = true;
            use = adapterPeerUse(transport) == PJMEDIA_SRTP_MANDATORY ? PJMEDIA_SRTP_MANDATORY
                                                                       : PJMEDIA_SRTP_OPTIONAL;
        }
        if (use != PJMEDIA_SRTP_OPTIONAL)
            setUse(transport, setting, use);
        {
            std::lock_guard<std::mutex> lock(g_settledMutex);
            g_settled[call].callId = callId;
            g_settled[call].use = use;
            g_settled[call].keys = keys;
        }
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_DEBUG, "Call %d media %u: SRTP %s from now on", call, i,
                  use == PJMEDIA_SRTP_MANDATORY  ? "required (RTP/SAVP)"
                  : keys                         ? "required (keys on RTP/AVP)"
                                                 : "off");
    }
}

void w4sua_call_srtp_transport(pjsua_call_id call, pjmedia_transport* transport) {
    if (!validCall(call))
        return;
    const pjsua_call& entry = pjsua_var.calls[call];
    pjmedia_srtp_setting setting;
    if (!adapterSetting(transport, &setting) || setting.use != PJMEDIA_SRTP_OPTIONAL)
        return;
    // A call whose SRTP is settled keeps it in its new transports.
    const std::string callId = callIdOf(entry);
    {
        std::lock_guard<std::mutex> lock(g_settledMutex);
        if (settledHere(call, callId)) {
            if (g_settled[call].use != PJMEDIA_SRTP_OPTIONAL)
                setUse(transport, setting, g_settled[call].use);
            return;
        }
    }
    // An incoming INVITE (its request while pjsua takes it, its session
    // once the client answers it) that made pjsua the offerer.
    const bool incoming = entry.incoming_data || (entry.inv && entry.inv->role == PJSIP_ROLE_UAS);
    if (!incoming || entry.rem_offerer || (entry.inv && entry.inv->state >= PJSIP_INV_STATE_CONFIRMED))
        return;
    setUse(transport, setting, PJMEDIA_SRTP_DISABLED);
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_DEBUG, "Call %d: INVITE without an offer, no SRTP", call);
}
