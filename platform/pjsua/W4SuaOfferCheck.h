// Whether a call's media can reach every stream an SDP names, one rule for
// the pjsip engine and the SIP helper alike. pjsua opens a call's media
// transports for one address family (IPv4 unless the account asks for IPv6
// media); a stream accepted at an address of the other family stops sending
// once the answer is given (PJ_EAFNOTSUP). An address given as a name is
// never looked up (pjmedia takes only literals, patch 0050), so it is as
// unusable. So are a multicast group and a malformed "a=rtcp". 0.0.0.0 (and
// "::"), the old form of hold, is usable: nothing is sent to it.
//
// Only audio lines count: any other line is answered disabled and its
// addresses are never used, so an offer whose audio is usable is taken
// whatever its video line names. An initial INVITE whose offer is unusable
// is refused 488 by the admission rule before pjsua makes a call of it; a
// re-INVITE or UPDATE, 488 from on_call_rx_offer, the media going on as it
// was; an answer (183, 2xx, ACK) ends the call (below).
#pragma once

#include <pjsua-lib/pjsua.h>

// PJ_TRUE when every audio line with a port names usable addresses, and the
// offer keeps the call's audio in the line it is in: an offer that disables
// that line and moves the audio to another is refused (pjsua would leave
// the call with no audio).
pj_bool_t w4sua_offer_check_addresses_usable(pjsua_call_id call, const pjmedia_sdp_session* offer);

// What a re-INVITE's or UPDATE's offer must meet, from on_call_rx_offer
// (488 otherwise): the above, and its audio line keeps the call's SRTP as
// its first offer settled it, with keys the phone can use
// (W4SuaCallSrtp.h). Under pjsua's lock.
pj_bool_t w4sua_offer_check_reoffer_usable(pjsua_call_id call, const pjmedia_sdp_session* offer);

// Whether every audio line with a port of an SDP of a call of the account
// names usable addresses.
pj_bool_t w4sua_offer_check_sdp_usable(pjsua_acc_id account, const pjmedia_sdp_session* sdp);

// The same for the offer of an initial INVITE for the account, if it has
// one (PJ_TRUE otherwise, and for a body that is no SDP, which pjsua
// refuses itself); and the offer lists, in an audio line with a port, a
// codec the phone has enabled (a static payload type by its number, a
// dynamic one by its rtpmap, as pjmedia's negotiator matches them), and
// that line's SRTP keys can be used with the account's SRTP use
// (W4SuaCallSrtp.h). An offer of telephone events, comfort noise or unknown
// payload types alone, or of keys pjmedia cannot take, would ring and then
// fail at the answer: it is refused before it rings.
pj_bool_t w4sua_offer_check_initial_usable(pjsua_acc_id account, pjsip_rx_data* rdata);

// PJ_FALSE when the call's negotiated remote SDP names an address its media
// cannot use; PJ_TRUE otherwise, also when nothing was negotiated. Under
// pjsua's lock (from its callbacks).
pj_bool_t w4sua_offer_check_answer_usable(pjsua_call_id call);

// From on_call_media_state and on_call_state: a call answered or confirmed
// whose remote SDP names such an address (an answer in an ACK, or early
// media the 2xx kept, whose stream pjsua started silent) ends, 488 with the
// reason "Media address unusable", on pjsua's timer (after the ACK of a
// 2xx). So does a call confirmed by an ACK that brought no answer to the
// offer its 2xx made (no body, or one that is no SDP): it has no media; and
// a call that requires keys on RTP/AVP whose answer left them out
// (w4sua_call_srtp_kept), as pjsua ends one whose mandatory SRTP cannot
// start with its first answer; and a call whose audio could not start with
// a later answer (keys it cannot use: a tag that was not offered, an
// unknown suite, a key of the wrong length), which pjsua keeps without
// sound. Early media is left alone (pjsua cancels a call whose early media
// it cannot start). PJ_TRUE when the call is to end.
pj_bool_t w4sua_offer_check_end_if_answer_unusable(pjsua_call_id call);

// Whether a disconnected call ended because of such an answer (ended 488,
// by pjsua or by the function above, with an unusable remote SDP), rather
// than for another reason after it, such as a BYE, or a failure the peer
// answered itself (486, 603; pjsua cancels a call whose early media it
// cannot start, and the peer's answer may come first). event is
// on_call_state's.
pj_bool_t w4sua_offer_check_ended_for_answer(const pjsua_call_info* info, const pjsip_event* event);

// The error such a call ends with, for the client.
extern const char* const w4sua_unusable_answer_error;
