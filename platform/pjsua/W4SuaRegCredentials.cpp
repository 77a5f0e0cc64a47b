#include "W4SuaRegCredentials.h"

#include <pjsip.h>

bool w4sua_reg_credentials_refused(const pjsip_regc_cbparam* param)
{
    if (!param)
        return false;
    if (param->code == PJSIP_SC_UNAUTHORIZED || param->code == PJSIP_SC_PROXY_AUTHENTICATION_REQUIRED)
        return true;
    if (param->code != PJSIP_SC_FORBIDDEN || !param->rdata)
        return false;
    const pjsip_transaction* tsx = pjsip_rdata_get_tsx(param->rdata);
    const pjsip_msg* request = tsx && tsx->last_tx ? tsx->last_tx->msg : nullptr;
    return request && (pjsip_msg_find_hdr(request, PJSIP_H_AUTHORIZATION, nullptr) ||
                       pjsip_msg_find_hdr(request, PJSIP_H_PROXY_AUTHORIZATION, nullptr));
}
