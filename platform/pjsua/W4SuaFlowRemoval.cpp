#include "W4SuaFlowRemoval.h"

#include "W4SuaEndpointModule.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// pjsip_endpt_register_module() needs a module of its own per endpoint.
pjsip_endpoint* g_endpoint = nullptr;

// Accounts and REGISTERs on their way remembered at most.
constexpr std::size_t KeptAccounts = 64;
constexpr std::size_t KeptRequests = 64;

// A REGISTER as it left, until its final answer: the account it is of, the
// Contact it bound ("" for an un-REGISTER).
struct Sent {
    std::string branch;
    std::string account;
    std::string binding;
};

std::mutex g_mutex;
// The Contact the registrar last accepted, by account.
std::map<std::string, std::string> g_accepted;
std::deque<Sent> g_sent;

const pj_str_t InstanceName = {const_cast<char*>("+sip.instance"), 13};
const pj_str_t RegIdName = {const_cast<char*>("reg-id"), 6};

std::string text(const pj_str_t& value)
{
    return std::string(value.ptr ? value.ptr : "", std::size_t(value.slen > 0 ? value.slen : 0));
}

bool isRegisterRequest(const pjsip_msg* msg)
{
    return msg && msg->type == PJSIP_REQUEST_MSG && msg->line.req.method.id == PJSIP_REGISTER_METHOD;
}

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
    return pj_stricmp(&param->name, &InstanceName) == 0 || pj_stricmp(&param->name, &RegIdName) == 0;
}

// Takes +sip.instance and reg-id off the Contact; true when it had them.
bool dropFlow(pjsip_contact_hdr* contact)
{
    bool changed = false;
    for (pjsip_param* param = contact->other_param.next; param != &contact->other_param;) {
        pjsip_param* following = param->next;
        if (namesFlow(param)) {
            pj_list_erase(param);
            changed = true;
        }
        param = following;
    }
    return changed;
}

std::vector<pjsip_contact_hdr*> contactsOf(pjsip_msg* msg)
{
    std::vector<pjsip_contact_hdr*> found;
    for (auto* h = static_cast<pjsip_contact_hdr*>(pjsip_msg_find_hdr(msg, PJSIP_H_CONTACT, nullptr)); h;
         h = static_cast<pjsip_contact_hdr*>(pjsip_msg_find_hdr(msg, PJSIP_H_CONTACT, h->next)))
        found.push_back(h);
    return found;
}

const pjsip_expires_hdr* expiresOf(const pjsip_msg* msg)
{
    return static_cast<const pjsip_expires_hdr*>(pjsip_msg_find_hdr(msg, PJSIP_H_EXPIRES, nullptr));
}

// The value of a Contact header as it is printed ("" when it cannot be).
std::string printed(pjsip_contact_hdr* contact)
{
    char buffer[PJSIP_MAX_URL_SIZE + 512];
    const int length = pjsip_hdr_print_on(contact, buffer, sizeof buffer);
    if (length <= 0)
        return std::string();
    std::string line(buffer, std::size_t(length));
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
        return std::string();
    std::size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ')
        ++start;
    return line.substr(start);
}

// The account a REGISTER is of: its address of record and the registration
// id its Contacts name ("" when none names one).
std::string accountOf(pjsip_msg* msg)
{
    const auto* to = static_cast<const pjsip_to_hdr*>(pjsip_msg_find_hdr(msg, PJSIP_H_TO, nullptr));
    if (!to || !to->uri)
        return std::string();
    std::string regId;
    for (pjsip_contact_hdr* contact : contactsOf(msg)) {
        if (contact->star)
            continue;
        if (const pjsip_param* param = pjsip_param_cfind(&contact->other_param, &RegIdName)) {
            regId = text(param->value);
            break;
        }
    }
    if (regId.empty())
        return std::string();
    char aor[PJSIP_MAX_URL_SIZE];
    const int length = pjsip_uri_print(PJSIP_URI_IN_FROMTO_HDR, to->uri, aor, sizeof aor);
    if (length <= 0)
        return std::string();
    return std::string(aor, std::size_t(length)) + "\n" + regId;
}

std::string branchOf(const pjsip_msg* msg)
{
    const auto* via = static_cast<const pjsip_via_hdr*>(pjsip_msg_find_hdr(msg, PJSIP_H_VIA, nullptr));
    return via ? text(via->branch_param) : std::string();
}

void noteSent(Sent sent)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_sent.begin(); it != g_sent.end(); ++it)
        if (it->branch == sent.branch) {
            g_sent.erase(it);
            break;
        }
    g_sent.push_back(std::move(sent));
    if (g_sent.size() > KeptRequests)
        g_sent.pop_front();
}

std::string acceptedOf(const std::string& account)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto found = g_accepted.find(account);
    return found == g_accepted.end() ? std::string() : found->second;
}

void forgetAll()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_accepted.clear();
    g_sent.clear();
}

pj_status_t onTxRequest(pjsip_tx_data* tdata)
{
    pjsip_msg* msg = tdata->msg;
    if (!isRegisterRequest(msg))
        return PJ_SUCCESS;
    const std::string account = accountOf(msg);
    const bool changed = w4sua_flow_removal_rewrite(tdata->pool, msg, account.empty() ? std::string()
                                                                                       : acceptedOf(account));
    if (changed)
        pjsip_tx_data_invalidate_msg(tdata);
    const std::string branch = branchOf(msg);
    if (account.empty() || branch.empty())
        return PJ_SUCCESS;
    // What this REGISTER binds as it leaves (this module comes last).
    Sent sent{branch, account, std::string()};
    const pjsip_expires_hdr* expires = expiresOf(msg);
    for (pjsip_contact_hdr* contact : contactsOf(msg))
        if (binds(contact, expires)) {
            sent.binding = printed(contact);
            if (sent.binding.empty())
                return PJ_SUCCESS;
            break;
        }
    noteSent(std::move(sent));
    return PJ_SUCCESS;
}

// The answer to a REGISTER this module saw leave: a 2xx makes its binding
// the account's accepted Contact (an un-REGISTER's leaves none).
pj_bool_t onRxResponse(pjsip_rx_data* rdata)
{
    const pjsip_msg* msg = rdata->msg_info.msg;
    const pjsip_cseq_hdr* cseq = rdata->msg_info.cseq;
    const pjsip_via_hdr* via = rdata->msg_info.via;
    if (!msg || msg->type != PJSIP_RESPONSE_MSG || !cseq || cseq->method.id != PJSIP_REGISTER_METHOD || !via ||
        msg->line.status.code < 200)
        return PJ_FALSE;
    const std::string branch = text(via->branch_param);
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_sent.begin(); it != g_sent.end(); ++it) {
        if (it->branch != branch)
            continue;
        if (msg->line.status.code / 100 == 2) {
            if (it->binding.empty()) {
                g_accepted.erase(it->account);
            } else {
                g_accepted[it->account] = it->binding;
                if (g_accepted.size() > KeptAccounts) {
                    auto other = g_accepted.begin();
                    if (other->first == it->account)
                        ++other;
                    g_accepted.erase(other);
                }
            }
        }
        g_sent.erase(it);
        break;
    }
    return PJ_FALSE;
}

// Before the transaction layer on the way in, so that it sees every answer
// (and lets it pass); on the way out after every module that changes a
// REGISTER's Contact (the resolver's, the Contact move's).
pjsip_module g_module = {
    nullptr, nullptr,                                  // prev, next
    {const_cast<char*>("mod-w4-flow-removal"), 19},    // name
    -1,                                                // id
    PJSIP_MOD_PRIORITY_TSX_LAYER - 2,                  // priority
    nullptr, nullptr, nullptr, nullptr,                // load, start, stop, unload
    nullptr, &onRxResponse,                            // on_rx_request, on_rx_response
    &onTxRequest, nullptr,                             // on_tx_request, on_tx_response
    nullptr,                                           // on_tsx_state
};

} // namespace

bool w4sua_flow_removal_apply(pjsip_msg* msg)
{
    if (!isRegisterRequest(msg))
        return false;
    const pjsip_expires_hdr* expires = expiresOf(msg);
    const std::vector<pjsip_contact_hdr*> contacts = contactsOf(msg);
    bool binding = false;
    for (pjsip_contact_hdr* contact : contacts)
        binding = binding || binds(contact, expires);
    if (!binding)
        return false;
    bool changed = false;
    // The message's headers are its own copies (pjsip clones them into the
    // request), so the parameters are taken off in place.
    for (pjsip_contact_hdr* contact : contacts)
        if (!contact->star && contact->expires == 0)
            changed = dropFlow(contact) || changed;
    return changed;
}

bool w4sua_flow_removal_rewrite(pj_pool_t* pool, pjsip_msg* msg, const std::string& accepted)
{
    if (!isRegisterRequest(msg))
        return false;
    const std::vector<pjsip_contact_hdr*> contacts = contactsOf(msg);
    for (pjsip_contact_hdr* contact : contacts)
        if (contact->star)
            return false;
    if (accepted.empty() || contacts.empty())
        return w4sua_flow_removal_apply(msg);
    static const pj_str_t name = {const_cast<char*>("Contact"), 7};
    pj_str_t value;
    pj_strdup2_with_null(pool, &value, accepted.c_str());
    auto* removal = static_cast<pjsip_contact_hdr*>(pjsip_parse_hdr(pool, &name, value.ptr, value.slen, nullptr));
    if (!removal || removal->star || !removal->uri)
        return w4sua_flow_removal_apply(msg);
    removal->expires = 0;

    const pjsip_expires_hdr* expires = expiresOf(msg);
    bool changed = false;
    pjsip_contact_hdr* lastBinding = nullptr;
    bool bindsAccepted = false;
    for (pjsip_contact_hdr* contact : contacts) {
        if (binds(contact, expires)) {
            lastBinding = contact;
            bindsAccepted = bindsAccepted || pjsip_uri_cmp(PJSIP_URI_IN_CONTACT_HDR, contact->uri, removal->uri) == 0;
        } else {
            // A removal the registration client or another module put in:
            // the accepted Contact is removed instead.
            pj_list_erase(contact);
            changed = true;
        }
    }
    if (lastBinding) {
        // The accepted Contact is bound again: nothing to remove.
        if (bindsAccepted)
            return changed;
        // By its URI only: a registrar that keeps a binding per flow would
        // remove the binding this REGISTER makes.
        dropFlow(removal);
        pj_list_insert_after(lastBinding, removal);
        return true;
    }
    // An un-REGISTER: the accepted Contact, flow included.
    pjsip_msg_add_hdr(msg, reinterpret_cast<pjsip_hdr*>(removal));
    return true;
}

pj_status_t w4sua_flow_removal_register(pjsip_endpoint* endpt)
{
    PJ_ASSERT_RETURN(endpt, PJ_EINVAL);
    return w4sua_endpoint_module_register(endpt, &g_module, &g_endpoint, forgetAll);
}
