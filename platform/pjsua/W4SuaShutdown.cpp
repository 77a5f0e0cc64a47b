/*
 * Caps every account slot's un-REGISTER wait at the shutdown limit, then destroys pjsua with the
 * given flags.
 */
#include "W4SuaShutdown.h"

#include <pjsua-lib/pjsua_internal.h>

#include <algorithm>

pj_status_t w4sua_shutdown(unsigned flags) {
    pjsua_data* pjsua = pjsua_get_var();
    // std::min keeps any shorter timeout an account already has, and unused slots are capped too.
    for (unsigned i = 0; i < PJ_ARRAY_SIZE(pjsua->acc); ++i)
        pjsua->acc[i].cfg.unreg_timeout = std::min(pjsua->acc[i].cfg.unreg_timeout, W4SUA_SHUTDOWN_UNREGISTER_MS);
    return pjsua_destroy2(flags);
}
