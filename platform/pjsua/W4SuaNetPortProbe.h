// The probe of a local port: whether a port of the family and socket type
// can be bound on the any-address.
#pragma once

#include <pjsua-lib/pjsua.h>

// *in_use answers; PJ_SUCCESS once the probe was made. flag is unused.
pj_status_t net_is_port_used(int af, int type, pj_uint16_t port, bool* in_use, int flag);
