// The registration of one of the layer's pjsip modules with pjsua's
// endpoint, once per endpoint: a module already registered with the
// endpoint is left as it is, and one registered with an endpoint since
// destroyed (pjsua made again) is registered anew.
#pragma once

#include <pjsip.h>

// Registers the module with 'endpt' unless it is registered with it already;
// '*registered_with' is the endpoint it was last registered with (the
// module's own record, null at first), and 'fresh' (may be null) runs before
// a new registration, so that the module forgets what it knew of the last
// endpoint. On failure the module is left unregistered and '*registered_with'
// null. pjsip sets the module's id back to -1 when its endpoint unloads it.
pj_status_t w4sua_endpoint_module_register(pjsip_endpoint* endpt, pjsip_module* module,
                                           pjsip_endpoint** registered_with, void (*fresh)(void));
