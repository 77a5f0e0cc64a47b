#include "W4SuaFlowRemoval.h"

#include "W4SuaEndpointModule.h"

namespace {

// pjsip_endpt_register_module() needs a module of its own per endpoint.
pjsip_endpoint* g_endpoint = nullptr;

// Whether the Contact asks for a binding: its own expires, or else the
// request's Expires header (none: the registrar's default, a binding).
bool binds(const pjsip_contact_hdr* contact, const pjsip_expires_hdr* expires)
{
    if (contact->star)
        return false;
    if (contact->expires != PJSIP_EXPIRES_NOT_SPECIFIED)
        return contact->expires != 0;
    return !expires || expires->ivalue != 0;
}

bool namesFlow(const pjsip_param* param)
{
    static const pj_str_t instance = {const_cast<char*>("+sip.instance"), 13};
    static const pj_str_t regId = {const_cast<char*>("reg-id"), 6};
    return pj_stricmp(&param->name, &instance) == 0 || pj_stricmp(&param->name, &regId) == 0;
}

pj_status_t onTxRequest(pjsip_tx_data* tdata)
{
    if (tdata->msg && w4sua_flow_removal_apply(tdata->msg))
        pjsip_tx_data_invalidate_msg(tdata);
    return PJ_SUCCESS;
}

pjsip_module g_module = {
    nullptr, nullptr,                                  // prev, next
    {const_cast<char*>("mod-w4-flow-removal"), 19},    // name
    -1,                                                // id
    PJSIP_MOD_PRIORITY_APPLICATION,                    // priority
    nullptr, nullptr, nullptr, nullptr,                // load, start, stop, unload
    nullptr, nullptr,                                  // on_rx_request, on_rx_response
    &onTxRequest, nullptr,                             // on_tx_request, on_tx_response
    nullptr,                                           // on_tsx_state
};

} // namespace

bool w4sua_flow_removal_apply(pjsip_msg* msg)
{
    if (!msg || msg->type != PJSIP_REQUEST_MSG || msg->line.req.method.id != PJSIP_REGISTER_METHOD)
        return false;
    const auto* expires = static_cast<const pjsip_expires_hdr*>(pjsip_msg_find_hdr(msg, PJSIP_H_EXPIRES, nullptr));
    const auto next = [msg](const pjsip_contact_hdr* after) {
        return static_cast<pjsip_contact_hdr*>(pjsip_msg_find_hdr(msg, PJSIP_H_CONTACT, after ? after->next : nullptr));
    };
    bool binding = false;
    for (auto* contact = next(nullptr); contact && !binding; contact = next(contact))
        binding = binds(contact, expires);
    if (!binding)
        return false;
    bool changed = false;
    for (auto* contact = next(nullptr); contact; contact = next(contact)) {
        if (contact->star || contact->expires != 0)
            continue;
        // The message's headers are its own copies (pjsip clones them into
        // the request), so the parameters are taken off in place.
        for (pjsip_param* param = contact->other_param.next; param != &contact->other_param;) {
            pjsip_param* following = param->next;
            if (namesFlow(param)) {
                pj_list_erase(param);
                changed = true;
            }
            param = following;
        }
    }
    return changed;
}

pj_status_t w4sua_flow_removal_register(pjsip_endpoint* endpt)
{
    PJ_ASSERT_RETURN(endpt, PJ_EINVAL);
    return w4sua_endpoint_module_register(endpt, &g_module, &g_endpoint, nullptr);
}
