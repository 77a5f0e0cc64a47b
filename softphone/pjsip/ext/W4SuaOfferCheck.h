// Whether a call's media can reach every stream an SDP offer names. pjsua
// opens a call's media transports for one address family (IPv4 unless the
// account asks for IPv6 media); a stream accepted at an address of the
// other family stops sending once the answer is given (PJ_EAFNOTSUP), so
// such an offer is refused (488) and the running media stays as it was.
#pragma once

#include <pjsua-lib/pjsua.h>

// PJ_TRUE when the connection address of every media line with a port (its
// own, or the session's) is of the family of the call's media transports.
pj_bool_t w4sua_offer_addresses_usable(pjsua_call_id call, const pjmedia_sdp_session* offer);

// The same for any SDP of a call of the account.
pj_bool_t w4sua_sdp_addresses_usable(pjsua_acc_id account, const pjmedia_sdp_session* sdp);

// PJ_FALSE when the call's negotiated remote SDP names an address its media
// cannot use (pjsua then ends the call itself); PJ_TRUE otherwise, also
// when nothing was negotiated. Under pjsua's lock (from its callbacks).
pj_bool_t w4sua_call_answer_usable(pjsua_call_id call);
