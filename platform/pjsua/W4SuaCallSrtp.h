// SRTP per call, one rule for the pjsip engine and the SIP helper alike.
//
// An account's SRTP use is mandatory or disabled on the pjsip engine (by its
// protocol) and optional in the SIP helper, which answers with SRTP exactly
// when the caller's offer asks for it. pjsua keeps the account's use in
// each call's SRTP adapter for the call's life, so an optional call would
// offer keys later (in the 200 to an offerless re-INVITE, the UPDATE that
// locks the codec, the re-INVITE after a network change) although it went
// without SRTP, and would take a re-INVITE that drops SRTP from a call that
// has it. Here a call's SRTP is settled by its first offer: when SRTP runs
// once the offer is answered, the call requires keys from then on, in the
// profile the far end used: an adapter with optional use becomes mandatory
// for keys on an RTP/SAVP line, and stays optional for keys on an RTP/AVP
// line (SRTP offered as optional, as many desk phones and PBXs do), so that
// pjmedia offers and answers RTP/AVP with keys, while the checks here
// require the keys; it becomes disabled when SRTP does not run. An INVITE
// without an offer asks for no SRTP, so its call offers none. Later offers
// of the other kind are refused (488), as the engine with a fixed use
// refuses them, and an answer to the call's own offer that leaves out the
// keys, or whose keys cannot be used, ends the call (W4SuaOfferCheck.h), as
// pjsua ends a call whose mandatory SRTP cannot start.
//
// An offer whose keys cannot be used (no crypto attribute on an RTP/SAVP
// line, an unknown suite, a key of the wrong length or not in base64, a
// malformed attribute, two of one tag) is refused the same way, 488 before
// it rings, where pjmedia would fail it only when making the answer (406).
#pragma once

#include <pjsua-lib/pjsua.h>

// Whether pjmedia's SDES keying can answer the offer's media line with the
// SRTP use given, checked the way its answerer checks it: the line's
// transport is RTP/AVP or RTP/SAVP (feedback profiles too); disabled takes
// no RTP/SAVP; mandatory takes only RTP/SAVP; every crypto attribute of the
// line parses, their tags differ, the first of an enabled suite has a key of
// that suite's length, and an RTP/SAVP line (or any line when mandatory) has
// such an attribute. A line with port 0 carries nothing: PJ_TRUE.
pj_bool_t w4sua_call_srtp_line_usable(const pjmedia_sdp_media* media, pjmedia_srtp_use use);

// The SRTP use of the call's audio now: its SRTP adapter's, else (no
// media yet) the account's.
pjmedia_srtp_use w4sua_call_srtp_use(pjsua_call_id call);

// Whether the call requires SRTP keys: its use is mandatory, or it settled
// on keys on an RTP/AVP line.
pj_bool_t w4sua_call_srtp_keys_required(pjsua_call_id call);

// w4sua_call_srtp_line_usable for a later offer of the call, with the SRTP the
// call settled on: a call that requires keys takes only a line with a key
// it can use (of either profile when it settled on RTP/AVP).
pj_bool_t w4sua_call_srtp_line_usable(pjsua_call_id call, const pjmedia_sdp_media* media);

// PJ_FALSE when the call requires keys on RTP/AVP and its SRTP no longer
// runs: an answer to its own offer left the keys out. Under pjsua's lock.
pj_bool_t w4sua_call_srtp_kept(pjsua_call_id call);

// From on_call_media_state, under pjsua's lock: the SRTP adapters of the
// call with optional use become mandatory when their SRTP runs, disabled
// when not. Adapters with a fixed use are left as they are.
void w4sua_call_srtp_settle(pjsua_call_id call);

// From the media-transport hook, with a transport pjsua made for a call
// (with the account's use): an adapter with optional use takes the use the
// call settled on, when pjsua re-initialises the call's media (the
// re-INVITE after a change of the network); for an incoming INVITE without
// an offer, which asks for no SRTP, it becomes disabled before the call's
// offer is made.
void w4sua_call_srtp_transport(pjsua_call_id call, pjmedia_transport* transport);
