// Whether a call's media can reach every stream an SDP offer names. pjsua
// opens a call's media transports for one address family (IPv4 unless the
// account asks for IPv6 media); a stream accepted at an address of the
// other family stops sending once the answer is given (PJ_EAFNOTSUP), so
// such an offer is refused (488) and the running media stays as it was.
// So is an address given as a name, or as a literal of the other family
// under this one's type: pjmedia would look it up after the answer (not on
// a callback thread here), and an unusable result again silences the call.
#pragma once

#include <pjsua-lib/pjsua.h>

// PJ_TRUE when the connection address of every media line with a port (its
// own, or the session's) is a literal address of the family of the call's
// media transports, under that family's type.
pj_bool_t w4sua_offer_addresses_usable(pjsua_call_id call, const pjmedia_sdp_session* offer);

// The same for any SDP of a call of the account.
pj_bool_t w4sua_sdp_addresses_usable(pjsua_acc_id account, const pjmedia_sdp_session* sdp);

// PJ_FALSE when the call's negotiated remote SDP names an address its media
// cannot use; PJ_TRUE otherwise, also when nothing was negotiated. Under
// pjsua's lock (from its callbacks).
pj_bool_t w4sua_call_answer_usable(pjsua_call_id call);

// From on_call_media_state and on_call_state: a call answered or confirmed
// whose remote SDP names such an address (an answer in an ACK, or early
// media the 2xx kept, whose stream pjsua started silent) ends, 488 with the
// reason "Media address unusable", on pjsua's timer (after the ACK of a
// 2xx). Early media is left alone (pjsua cancels a call whose early media
// it cannot start). PJ_TRUE when the call is to end.
pj_bool_t w4sua_call_end_if_answer_unusable(pjsua_call_id call);

// Whether a disconnected call ended because of such an answer (ended 488,
// by pjsua or by the function above, with an unusable remote SDP), rather
// than for another reason after it, such as a BYE, or a failure the peer
// answered itself (486, 603; pjsua cancels a call whose early media it
// cannot start, and the peer's answer may come first). event is
// on_call_state's.
pj_bool_t w4sua_call_ended_for_answer(const pjsua_call_info* info, const pjsip_event* event);

// The error such a call ends with, for the client.
extern const char* const w4sua_unusable_answer_error;
