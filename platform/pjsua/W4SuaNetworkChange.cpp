#include "W4SuaNetworkChange.h"

#include "W4PJSIPResolver.h"

#include <pjsua-lib/pjsua.h>

void w4sua_handle_network_change()
{
    W4::PJSIPResolver::forget();
    pjsua_ip_change_param param;
    pjsua_ip_change_param_default(&param);
    param.restart_listener = PJ_FALSE;
    pjsua_handle_ip_change(&param);
}
