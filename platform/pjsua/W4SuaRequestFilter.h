// The filter of requests outside any dialog that pjsua would act on by
// itself, ahead of pjsua's own modules: an INVITE carrying Replaces is
// answered 603 whatever the state of the call it names (pjsua asks no
// callback when that call is already being hung up), and a NOTIFY, which no
// subscription of ours can await, 481 rather than letting pjsua take a
// message-summary it never asked for. Each refusal is logged through
// pjlib's log. Everything else goes on to pjsua.
#pragma once

#include <pjsip.h>

// Registers the filter with 'endpt' (after pjsua_init, before pjsua_start).
// Once per endpoint: a second call for the same endpoint does nothing, and
// after an endpoint is destroyed the next one takes the filter anew.
pj_status_t w4sua_request_filter_register(pjsip_endpoint* endpt);
