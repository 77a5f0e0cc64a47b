// The resolution of SIP targets together with the log of the TLS server
// identity check, as the pjsip engine installs them on pjsua's endpoint at
// start-up (W4SuaSettings.h).
#pragma once

#include "W4SuaResolver.h"
#include "W4SuaServerIdentity.h"

namespace W4 {

class SuaResolve {
public:
    // Call after pjsua_init and before the first transport or account (the
    // engine's placeholder transport included). Both stay until pjsua_destroy
    // destroys the endpoint; a later pjsua needs a new install.
    static pj_status_t install(pjsip_endpoint* endpoint,
                               SuaResolver::Lookup lookup = SuaResolver::Lookup());
};

} // namespace W4
