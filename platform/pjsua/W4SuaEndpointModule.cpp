/*
 * Registers a module with an endpoint at most once per endpoint, resetting it first when it was
 * last registered with another endpoint.
 */
#include "W4SuaEndpointModule.h"

pj_status_t w4sua_endpoint_module_register(pjsip_endpoint* endpt, pjsip_module* module,
                                           pjsip_endpoint** registered_with, void (*fresh)(void))
{
    PJ_ASSERT_RETURN(endpt && module && registered_with, PJ_EINVAL);
    if (module->id != -1 && *registered_with == endpt)
        return PJ_SUCCESS;
    if (fresh)
        fresh();
    // Drops the id and list links a previous endpoint left, so the module registers as new.
    module->id = -1;
    module->prev = module->next = nullptr;
    *registered_with = endpt;
    const pj_status_t status = pjsip_endpt_register_module(endpt, module);
    if (status != PJ_SUCCESS) {
        module->id = -1;
        *registered_with = nullptr;
    }
    return status;
}
