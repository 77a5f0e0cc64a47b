// The set-up of the resolver (W4SuaResolver.h) together with the log of the
// TLS server identity check (W4SuaServerIdentity.h) on pjsua's endpoint, as
// the pjsip engine installs both at start-up (W4SuaSettings.h).
#pragma once

#include "W4SuaResolver.h"
#include "W4SuaServerIdentity.h"

namespace W4 {

class SuaResolverSetup {
public:
    // Call after pjsua_init and before the first transport or account (the
    // engine's placeholder transport included). Both stay until pjsua_destroy
    // destroys the endpoint; a later pjsua needs a new install.
    static pj_status_t install(pjsip_endpoint* endpoint,
                               SuaResolver::Lookup lookup = SuaResolver::Lookup());
};

} // namespace W4
