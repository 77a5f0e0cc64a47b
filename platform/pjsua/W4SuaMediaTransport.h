// The media-transport hook that keeps every call's RTP and RTCP sockets in
// the account's RTP port range, shared-ownership pools, and a port probe.
#pragma once

#include <pjsua-lib/pjsua.h>

#include <memory>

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

// A pjsua pool released when its last owner lets go.
typedef std::shared_ptr<pj_pool_t> w4sua_pool;
w4sua_pool w4sua_pool_create(const char* name, pj_size_t initial_size, pj_size_t increment);
void* w4sua_pool_zalloc(const w4sua_pool& pool, pj_size_t size);
void w4sua_pool_reset(const w4sua_pool& pool);
void w4sua_pool_release(w4sua_pool& pool);

// Whether a port of the family and socket type can be bound on the
// any-address; *in_use answers. flag is unused.
pj_status_t net_is_port_used(int af, int type, pj_uint16_t port, bool* in_use, int flag);
