#include "W4SuaRegGrant.h"

#include <pj/string.h>
#include <pjsip/sip_msg.h>

w4sua_reg_grant w4sua_reg_grant_of(const pjsip_regc_cbparam* param)
{
    if (!param || param->status != PJ_SUCCESS || param->code != PJSIP_SC_OK)
        return W4SUA_REG_NOT_GRANTED;
    return param->expiration > 0 ? W4SUA_REG_GRANTED : W4SUA_REG_NO_TIME;
}

std::string w4sua_reg_reason(const pjsip_regc_cbparam* param)
{
    if (!param)
        return std::string();
    if (param->reason.slen > 0 || param->code <= 0)
        return std::string(param->reason.ptr, static_cast<size_t>(param->reason.slen));
    // pjsip's table gives a placeholder for a code it has no text for.
    static const pj_str_t placeholder = pj_str(const_cast<char*>("Default status message"));
    const pj_str_t* standard = pjsip_get_status_text(param->code);
    if (standard->slen > 0 && pj_strcmp(standard, &placeholder) != 0)
        return std::string(standard->ptr, static_cast<size_t>(standard->slen));
    return std::to_string(param->code) + ", with no reason phrase";
}
