#include "W4SuaRegGrant.h"

w4sua_reg_grant w4sua_reg_grant_of(const pjsip_regc_cbparam* param)
{
    if (!param || param->status != PJ_SUCCESS || param->code != PJSIP_SC_OK)
        return W4SUA_REG_NOT_GRANTED;
    return param->expiration > 0 ? W4SUA_REG_GRANTED : W4SUA_REG_NO_TIME;
}
