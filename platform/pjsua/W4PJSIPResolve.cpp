/*
 * Installs the resolver on the endpoint, then the server identity check, which runs only if the
 * resolver installed.
 */
#include "W4PJSIPResolve.h"

namespace W4 {

pj_status_t PJSIPResolve::install(pjsip_endpoint* endpoint, PJSIPResolver::Lookup lookup)
{
    pj_status_t status = PJSIPResolver::install(endpoint, std::move(lookup));
    if (status != PJ_SUCCESS)
        return status;
    return PJSIPServerIdentity::install(endpoint);
}

} // namespace W4
