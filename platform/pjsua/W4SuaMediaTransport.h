// The media-transport hook that keeps every call's RTP and RTCP sockets in
// the account's RTP port range.
#pragma once

#include <pjsua-lib/pjsua.h>

typedef pjmedia_transport* (*w4sua_create_media_transport_cb)(pjsua_call_id call_id, unsigned media_idx,
                                                              pjmedia_transport* base_tp, unsigned flags);

// Stores the hook in pjsua's callback slot (its on_create_media_transport).
pj_status_t w4sua_media_transport_init(w4sua_create_media_transport_cb* slot);

// The hook: pjsua's transport when its RTP port lies in the account's range
// (or the account has none), else a new RTP/RTCP pair in the range, wrapped
// in SRTP when pjsua's was; an SRTP adapter then takes the call's own SRTP
// use (W4SuaCallSrtp.h).
pjmedia_transport* on_create_media_transport_callback(pjsua_call_id call_id, unsigned media_idx,
                                                      pjmedia_transport* base_tp, unsigned flags);
