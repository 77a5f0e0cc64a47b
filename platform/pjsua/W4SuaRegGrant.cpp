#include "W4SuaRegGrant.h"

#include <pj/string.h>
#include <pjsip/sip_msg.h>

w4sua_reg_grant w4sua_reg_grant_of(const pjsip_regc_cbparam* param)
{
    if (!param || param->status != PJ_SUCCESS || param->code != PJSIP_SC_OK)
        return W4SUA_REG_NOT_GRANTED;
    return param->expiration > 0 ? W4SUA_REG_GRANTED : W4SUA_REG_NO_TIME;
}

namespace {

// A reason phrase is the registrar's text, as long as it likes: the client
// is given its start, cut between characters.
std::string bounded(const pj_str_t& phrase)
{
    const std::size_t length = static_cast<std::size_t>(phrase.slen > 0 ? phrase.slen : 0);
    if (length <= W4SUA_REG_REASON_MAX)
        return std::string(phrase.ptr, length);
    std::size_t cut = W4SUA_REG_REASON_MAX;
    while (cut > 0 && (static_cast<unsigned char>(phrase.ptr[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(phrase.ptr, cut) + "...";
}

} // namespace

std::string w4sua_reg_reason(const pjsip_regc_cbparam* param)
{
    if (!param)
        return std::string();
    if (param->reason.slen > 0 || param->code <= 0)
        return bounded(param->reason);
    // pjsip's table gives a placeholder for a code it has no text for.
    static const pj_str_t placeholder = pj_str(const_cast<char*>("Default status message"));
    const pj_str_t* standard = pjsip_get_status_text(param->code);
    if (standard->slen > 0 && pj_strcmp(standard, &placeholder) != 0)
        return std::string(standard->ptr, static_cast<size_t>(standard->slen));
    return std::to_string(param->code) + ", with no reason phrase";
}
