#include "W4SuaContactMove.h"

#include "W4SuaEndpointModule.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

namespace {

// pjsip_endpt_register_module() needs a module of its own per endpoint.
pjsip_endpoint* g_endpoint = nullptr;

// What registrars saw of this machine's connections, the last few.
struct Seen {
    std::string localHost;
    int localPort;
    std::string seenHost;
    int seenPort;
};
constexpr std::size_t KeptSeen = 16;
std::mutex g_mutex;
std::deque<Seen> g_seen;

std::string text(const pj_str_t& value)
{
    return std::string(value.ptr ? value.ptr : "", std::size_t(value.slen > 0 ? value.slen : 0));
}

// Whether two hosts are the same: as addresses when both are, else as text.
bool sameHost(const std::string& one, const std::string& other)
{
    pj_sockaddr a;
    pj_sockaddr b;
    pj_str_t first = pj_str(const_cast<char*>(one.c_str()));
    pj_str_t second = pj_str(const_cast<char*>(other.c_str()));
    if (pj_sockaddr_parse(pj_AF_UNSPEC(), 0, &first, &a) == PJ_SUCCESS &&
        pj_sockaddr_parse(pj_AF_UNSPEC(), 0, &second, &b) == PJ_SUCCESS)
        return pj_sockaddr_cmp(&a, &b) == 0;
    return pj_stricmp(&first, &second) == 0;
}

int portOf(int port, const pjsip_transport* transport)
{
    return port != 0 ? port : pjsip_transport_get_default_port_for_type(pjsip_transport_type_e(transport->key.type));
}

// A connection this machine opened (TCP, TLS).
bool outgoingConnection(const pjsip_transport* transport)
{
    return transport && transport->dir == PJSIP_TP_DIR_OUTGOING && (transport->flag & PJSIP_TRANSPORT_RELIABLE);
}

bool isRegister(const pjsip_msg* msg)
{
    if (msg->type == PJSIP_REQUEST_MSG)
        return msg->line.req.method.id == PJSIP_REGISTER_METHOD;
    const auto* cseq = static_cast<const pjsip_cseq_hdr*>(pjsip_msg_find_hdr(msg, PJSIP_H_CSEQ, nullptr));
    return cseq && cseq->method.id == PJSIP_REGISTER_METHOD;
}

// The registrar saw the connection whose local address is
// localHost:localPort as seenHost:seenPort.
void noteSeen(const pj_str_t& localHost, int localPort, const pj_str_t& seenHost, int seenPort)
{
    Seen seen{text(localHost), localPort, text(seenHost), seenPort};
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seen.erase(std::remove_if(g_seen.begin(), g_seen.end(),
                                [&](const Seen& s) {
                                    return s.seenPort == seen.seenPort && sameHost(s.seenHost, seen.seenHost);
                                }),
                 g_seen.end());
    g_seen.push_back(std::move(seen));
    if (g_seen.size() > KeptSeen)
        g_seen.pop_front();
}

// Whether seenHost:seenPort is what a registrar saw of a connection other
// than localHost:localPort.
bool seenOfAnother(const pj_str_t& localHost, int localPort, const pj_str_t& seenHost, int seenPort)
{
    const std::string local = text(localHost);
    const std::string host = text(seenHost);
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::any_of(g_seen.begin(), g_seen.end(), [&](const Seen& s) {
        return s.seenPort == seenPort && sameHost(s.seenHost, host) &&
               !(s.localPort == localPort && sameHost(s.localHost, local));
    });
}

void forgetSeen()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seen.clear();
}

extern pjsip_module g_module;

// A Contact the module changed: its URI as made, to be put back before the
// message is sent again (over another connection).
struct Changed {
    pjsip_contact_hdr* header;
    pjsip_uri* made;
    Changed* next;
};

bool restore(pjsip_tx_data* tdata)
{
    bool changed = false;
    for (auto* c = static_cast<Changed*>(tdata->mod_data[g_module.id]); c; c = c->next) {
        if (c->header->uri != c->made) {
            c->header->uri = c->made;
            changed = true;
        }
    }
    return changed;
}

void remember(pjsip_tx_data* tdata, pjsip_contact_hdr* header, pjsip_uri* made)
{
    auto*& first = reinterpret_cast<Changed*&>(tdata->mod_data[g_module.id]);
    for (auto* c = first; c; c = c->next)
        if (c->header == header)
            return;
    auto* c = PJ_POOL_ALLOC_T(tdata->pool, Changed);
    *c = Changed{header, made, first};
    first = c;
}

pj_bool_t onRxResponse(pjsip_rx_data* rdata)
{
    pjsip_transport* transport = rdata->tp_info.transport;
    const pjsip_msg* msg = rdata->msg_info.msg;
    const pjsip_via_hdr* via = rdata->msg_info.via;
    if (!msg || !via || !outgoingConnection(transport) || !isRegister(msg) || msg->line.status.code / 100 != 2)
        return PJ_FALSE;
    const pj_str_t& host = via->recvd_param.slen ? via->recvd_param : via->sent_by.host;
    const int port = via->rport_param > 0 ? via->rport_param : portOf(via->sent_by.port, transport);
    noteSeen(transport->local_name.host, portOf(transport->local_name.port, transport), host, port);
    return PJ_FALSE;
}

pj_status_t onTxRequest(pjsip_tx_data* tdata)
{
    if (!tdata->msg || !isRegister(tdata->msg))
        return PJ_SUCCESS;
    bool changed = restore(tdata);
    pjsip_transport* transport = tdata->tp_info.transport;
    const auto* expires =
        static_cast<const pjsip_expires_hdr*>(pjsip_msg_find_hdr(tdata->msg, PJSIP_H_EXPIRES, nullptr));
    if (outgoingConnection(transport) && !(expires && expires->ivalue == 0)) {
        const pjsip_host_port& own = transport->local_name;
        const auto next = [tdata](pjsip_contact_hdr* after) {
            return static_cast<pjsip_contact_hdr*>(
                pjsip_msg_find_hdr(tdata->msg, PJSIP_H_CONTACT, after ? after->next : nullptr));
        };
        for (auto* contact = next(nullptr); contact; contact = next(contact)) {
            if (contact->star || !contact->uri || contact->expires == 0)
                continue;
            const auto* uri = pjsip_uri_get_uri(contact->uri);
            if (!PJSIP_URI_SCHEME_IS_SIP(uri) && !PJSIP_URI_SCHEME_IS_SIPS(uri))
                continue;
            const auto* sip = static_cast<const pjsip_sip_uri*>(uri);
            if (!seenOfAnother(own.host, portOf(own.port, transport), sip->host,
                                                portOf(sip->port, transport)))
                continue;
            // The header's URI may be shared with the registration that made
            // it: a changed copy replaces it.
            pjsip_uri* made = contact->uri;
            auto* copy = static_cast<pjsip_uri*>(pjsip_uri_clone(tdata->pool, made));
            auto* target = static_cast<pjsip_sip_uri*>(pjsip_uri_get_uri(copy));
            pj_strdup(tdata->pool, &target->host, &own.host);
            target->port = own.port;
            remember(tdata, contact, made);
            contact->uri = copy;
            changed = true;
        }
    }
    if (changed)
        pjsip_tx_data_invalidate_msg(tdata);
    return PJ_SUCCESS;
}

// Before the transaction layer on the way in, so that it sees every answer
// (and lets it pass); on the way out pjsip calls it after the modules of
// the application's priority.
pjsip_module g_module = {
    nullptr, nullptr,                                  // prev, next
    {const_cast<char*>("mod-w4-contact-move"), 19},    // name
    -1,                                                // id
    PJSIP_MOD_PRIORITY_TSX_LAYER - 1,                  // priority
    nullptr, nullptr, nullptr, nullptr,                // load, start, stop, unload
    nullptr, &onRxResponse,                            // on_rx_request, on_rx_response
    &onTxRequest, nullptr,                             // on_tx_request, on_tx_response
    nullptr,                                           // on_tsx_state
};

} // namespace

pj_status_t w4sua_contact_move_register(pjsip_endpoint* endpt)
{
    PJ_ASSERT_RETURN(endpt, PJ_EINVAL);
    return w4sua_endpoint_module_register(endpt, &g_module, &g_endpoint, &forgetSeen);
}
