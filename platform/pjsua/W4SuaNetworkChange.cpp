/*
 * Forgets cached name lookups, then has pjsua re-register and move calls without restarting
 * listeners.
 */
#include "W4SuaNetworkChange.h"

#include "W4SuaResolver.h"

#include <pjsua-lib/pjsua.h>

void w4sua_network_change_handle()
{
    W4::SuaResolver::forget();
    pjsua_ip_change_param param;
    pjsua_ip_change_param_default(&param);
    param.restart_listener = PJ_FALSE;
    pjsua_handle_ip_change(&param);
}
