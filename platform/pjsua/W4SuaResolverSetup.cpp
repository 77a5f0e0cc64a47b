/*
 * Installs the resolver, then the TLS server identity check, on one endpoint; a resolver failure
 * is returned before the identity check is tried.
 */
#include "W4SuaResolverSetup.h"

namespace W4 {

pj_status_t SuaResolverSetup::install(pjsip_endpoint* endpoint, SuaResolver::Lookup lookup)
{
    pj_status_t status = SuaResolver::install(endpoint, std::move(lookup));
    if (status != PJ_SUCCESS)
        return status;
    return SuaServerIdentity::install(endpoint);
}

} // namespace W4
