#include "W4SuaServerIdentity.h"

#include <pj/log.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <mutex>

namespace W4 {

namespace {

// pjsip's TLS transport logs under this name; the comparison lines keep it.
const char* const Sender = "sip_transport_tls.c";

std::mutex g_mutex;
pjsip_endpoint* g_endpoint = nullptr;
pjsip_tp_state_callback g_next = nullptr;

// A report of pjsip's TLS connect completion: an outgoing TLS transport that
// now runs, or that was shut down because its certificate failed.
bool isConnectReport(const pjsip_transport* transport, pjsip_transport_state state,
                     const pjsip_transport_state_info* info)
{
    if (!transport || !info || !info->ext_info || transport->dir != PJSIP_TP_DIR_OUTGOING)
        return false;
    if ((transport->key.type & ~PJSIP_TRANSPORT_IPV6) != PJSIP_TRANSPORT_TLS)
        return false;
    if (state == PJSIP_TP_STATE_CONNECTED)
        return info->status == PJ_SUCCESS;
    return state == PJSIP_TP_STATE_DISCONNECTED && info->status == PJSIP_TLS_ECERTVERIF;
}

// The binary form of an IPv4 or IPv6 address written as text, as pjsip's
// TLS transport reads the server's name and the certificate's names.
bool parseAddress(const pj_str_t& text, int& family, pj_uint8_t (&address)[16])
{
    pj_str_t host = text;
    if (host.slen >= 2 && host.ptr[0] == '[' && host.ptr[host.slen - 1] == ']') {
        ++host.ptr;
        host.slen -= 2;
    }
    if (host.slen <= 0)
        return false;
    for (int candidate : {int(pj_AF_INET()), int(pj_AF_INET6())})
        if (pj_inet_pton(candidate, &host, address) == PJ_SUCCESS) {
            family = candidate;
            return true;
        }
    return false;
}

// The report this thread is handing on, to notice being handed it back.
thread_local const pjsip_transport_state_info* t_report = nullptr;

void onStateChanged(pjsip_transport* transport, pjsip_transport_state state, const pjsip_transport_state_info* info)
{
    // pjsua keeps the callback it finds and calls it from its own; should it
    // have kept ours after we kept its, the report would come round again.
    if (info && info == t_report)
        return;
    if (isConnectReport(transport, state, info)) {
        auto* tls = static_cast<const pjsip_tls_state_info*>(info->ext_info);
        if (tls->ssl_sock_info && tls->ssl_sock_info->remote_cert_info &&
            tls->ssl_sock_info->remote_cert_info->version)
            SuaServerIdentity::matches(transport->remote_name.host, *tls->ssl_sock_info->remote_cert_info);
    }
    pjsip_tp_state_callback next;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        next = g_next;
    }
    if (next) {
        const pjsip_transport_state_info* outer = t_report;
        t_report = info;
        next(transport, state, info);
        t_report = outer;
    }
}

// pjsip unloads the modules before it destroys the transports, whose last
// reports still go the whole way: the next callback is kept until the next
// install replaces it.
pj_status_t onModuleUnload()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_endpoint = nullptr;
    return PJ_SUCCESS;
}

pjsip_module g_module = {
    nullptr, nullptr,                                 // list
    {const_cast<char*>("mod-w4-server-identity"), 22}, // name
    -1,                                               // id
    PJSIP_MOD_PRIORITY_APPLICATION,                   // priority
    nullptr,                                          // load
    nullptr,                                          // start
    nullptr,                                          // stop
    &onModuleUnload,                                  // unload
    nullptr, nullptr, nullptr, nullptr,               // rx and tx hooks
    nullptr,                                          // on_tsx_state
};

} // namespace

pj_status_t SuaServerIdentity::install(pjsip_endpoint* endpoint)
{
    if (!endpoint)
        return PJ_EINVAL;
    pjsip_tpmgr* manager = pjsip_endpt_get_tpmgr(endpoint);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_endpoint)
            return PJ_EEXISTS;
        g_endpoint = endpoint;
    }
    pj_status_t status = pjsip_endpt_register_module(endpoint, &g_module);
    if (status != PJ_SUCCESS) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_endpoint = nullptr;
        return status;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_next = pjsip_tpmgr_get_state_cb(manager);
    if (g_next == &onStateChanged)
        g_next = nullptr;
    pjsip_tpmgr_set_state_cb(manager, &onStateChanged);
    return PJ_SUCCESS;
}

bool SuaServerIdentity::hostsMatch(const pj_str_t& reference, const pj_str_t& certificateName)
{
    bool matched;
    int referenceFamily = 0, nameFamily = 0;
    pj_uint8_t referenceAddress[16], nameAddress[16];
    if (parseAddress(reference, referenceFamily, referenceAddress))
        matched = parseAddress(certificateName, nameFamily, nameAddress) && nameFamily == referenceFamily &&
                  pj_memcmp(referenceAddress, nameAddress, referenceFamily == pj_AF_INET() ? 4 : 16) == 0;
    else
        matched = pj_stricmp(&reference, &certificateName) == 0;
    PJ_LOG(3, (Sender, "comparing %.*s and %.*s", int(reference.slen), reference.ptr, int(certificateName.slen),
               certificateName.ptr));
    return matched;
}

bool SuaServerIdentity::matches(const pj_str_t& reference, const pj_ssl_cert_info& certificate)
{
    int family = 0;
    pj_uint8_t address[16];
    const bool byAddress = parseAddress(reference, family, address);
    bool matched = false;
    for (unsigned i = 0; i < certificate.subj_alt_name.cnt && !matched; ++i) {
        const pj_str_t& name = certificate.subj_alt_name.entry[i].name;
        switch (certificate.subj_alt_name.entry[i].type) {
        case PJ_SSL_CERT_NAME_DNS:
            if (!byAddress)
                matched = hostsMatch(reference, name);
            break;
        case PJ_SSL_CERT_NAME_IP:
            if (byAddress)
                matched = hostsMatch(reference, name);
            break;
        case PJ_SSL_CERT_NAME_URI:
            if (!byAddress && (pj_strnicmp2(&name, "sip:", 4) == 0 || pj_strnicmp2(&name, "sips:", 5) == 0)) {
                const char* colon = pj_strchr(&name, ':');
                pj_str_t host;
                pj_strset(&host, const_cast<char*>(colon + 1), name.slen - (colon + 1 - name.ptr));
                matched = hostsMatch(reference, host);
            }
            break;
        default:
            break;
        }
    }
    if (!matched && certificate.subj_alt_name.cnt == 0)
        matched = hostsMatch(reference, certificate.subject.cn);
    return matched;
}

} // namespace W4
