#include "W4SuaRegContact.h"

#include "W4SuaEndpointModule.h"
#include "W4SuaResolver.h"

#include <pjsua-lib/pjsua_internal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// pjsip_endpt_register_module() needs a module of its own per endpoint.
pjsip_endpoint* g_endpoint = nullptr;

// ---- what the module keeps ----

// Connections of a listener remembered at most; registrars' views of this
// machine's connections; accounts and REGISTERs on their way.
constexpr std::size_t KeptConnections = 16;
constexpr std::size_t KeptSeen = 16;
constexpr std::size_t KeptAccounts = 64;
constexpr std::size_t KeptRequests = 64;

// A listener's published host and port, copied when it was made, and its
// recent connections' local ports: a connection's factory pointer is only a
// key here, never followed, as pjsua may close the listener while its
// connections still send. A listener made later at a freed one's address
// takes its place.
struct Published {
    std::string host;
    int port;
    std::deque<int> connections;
};

// What a registrar saw of one of this machine's connections.
struct Seen {
    std::string localHost;
    int localPort;
    std::string seenHost;
    int seenPort;
};

// A REGISTER as it left, until its final answer: the account it is of, the
// Contact it bound ("" for an un-REGISTER).
struct Sent {
    std::string branch;
    std::string account;
    std::string binding;
};

std::mutex g_mutex;
std::map<const pjsip_tpfactory*, Published> g_listeners;
std::deque<Seen> g_seen;
// The Contact the registrar last accepted, by account.
std::map<std::string, std::string> g_accepted;
std::deque<Sent> g_sent;

void forgetAll()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_listeners.clear();
    g_seen.clear();
    g_accepted.clear();
    g_sent.clear();
}

// ---- small helpers ----

const pj_str_t InstanceName = {const_cast<char*>("+sip.instance"), 13};
const pj_str_t RegIdName = {const_cast<char*>("reg-id"), 6};

std::string text(const pj_str_t& value)
{
    return std::string(value.ptr ? value.ptr : "", std::size_t(value.slen > 0 ? value.slen : 0));
}

// The host as an IPv4 or IPv6 address, without a lookup: false for a name.
bool addressOf(std::string host, pj_sockaddr& address)
{
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    pj_bzero(&address, sizeof address);
    if (host.find(':') == std::string::npos) {
        address.ipv4.sin_family = pj_AF_INET();
        return ::inet_pton(AF_INET, host.c_str(), &address.ipv4.sin_addr) == 1;
    }
    address.ipv6.sin6_family = pj_AF_INET6();
    return ::inet_pton(AF_INET6, host.c_str(), &address.ipv6.sin6_addr) == 1;
}

// Whether two hosts are the same: as addresses when both are, else as text.
bool sameHost(const std::string& one, const std::string& other)
{
    pj_sockaddr a;
    pj_sockaddr b;
    if (addressOf(one, a) && addressOf(other, b))
        return a.addr.sa_family == b.addr.sa_family && pj_sockaddr_cmp(&a, &b) == 0;
    pj_str_t first = pj_str(const_cast<char*>(one.c_str()));
    pj_str_t second = pj_str(const_cast<char*>(other.c_str()));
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

bool isRegisterRequest(const pjsip_msg* msg)
{
    return msg && msg->type == PJSIP_REQUEST_MSG && msg->line.req.method.id == PJSIP_REGISTER_METHOD;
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

// The SIP URI of a Contact, or null (a star, another scheme).
pjsip_sip_uri* sipUriOf(const pjsip_contact_hdr* contact)
{
    if (contact->star || !contact->uri)
        return nullptr;
    auto* uri = pjsip_uri_get_uri(contact->uri);
    if (!PJSIP_URI_SCHEME_IS_SIP(uri) && !PJSIP_URI_SCHEME_IS_SIPS(uri))
        return nullptr;
    return static_cast<pjsip_sip_uri*>(uri);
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

// Whether the host is the listener's published one or an address of one of
// this machine's interfaces (pjsua names the interface that routes to the
// registrar when it cannot name the connection).
bool isOwnHost(const pj_str_t& host, const std::string& published)
{
    if (sameHost(text(host), published))
        return true;
    pj_sockaddr given;
    if (!addressOf(text(host), given))
        return false;
    pj_sockaddr interfaces[16];
    unsigned count = PJ_ARRAY_SIZE(interfaces);
    if (pj_enum_ip_interface(given.addr.sa_family, &count, interfaces) != PJ_SUCCESS)
        return false;
    for (unsigned i = 0; i < count; ++i)
        if (pj_sockaddr_cmp(&interfaces[i], &given) == 0)
            return true;
    return false;
}

// ---- the account a REGISTER is of ----

// Its address of record, its registrar, and its registration id, or without
// one its Contact's user and URI parameters ("" when it names no Contact).
std::string accountOf(pjsip_msg* msg)
{
    const auto* to = static_cast<const pjsip_to_hdr*>(pjsip_msg_find_hdr(msg, PJSIP_H_TO, nullptr));
    if (!to || !to->uri || !msg->line.req.uri)
        return std::string();
    std::string who;
    for (pjsip_contact_hdr* contact : contactsOf(msg)) {
        const pjsip_sip_uri* sip = sipUriOf(contact);
        if (!sip)
            continue;
        if (const pjsip_param* param = pjsip_param_cfind(&contact->other_param, &RegIdName)) {
            who = "reg-id=" + text(param->value);
        } else {
            who = "user=" + text(sip->user);
            for (const pjsip_param* p = sip->other_param.next; p != &sip->other_param; p = p->next)
                who += ";" + text(p->name) + "=" + text(p->value);
        }
        break;
    }
    if (who.empty())
        return std::string();
    char aor[PJSIP_MAX_URL_SIZE];
    const int length = pjsip_uri_print(PJSIP_URI_IN_FROMTO_HDR, to->uri, aor, sizeof aor);
    char registrar[PJSIP_MAX_URL_SIZE];
    const int registrarLength = pjsip_uri_print(PJSIP_URI_IN_REQ_URI, msg->line.req.uri, registrar, sizeof registrar);
    if (length <= 0 || registrarLength <= 0)
        return std::string();
    return std::string(aor, std::size_t(length)) + "\n" + std::string(registrar, std::size_t(registrarLength)) + "\n" +
           who;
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

// ---- connections ----

bool listenerOf(const pjsip_tpfactory* factory, std::string& host, int& port)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto found = g_listeners.find(factory);
    if (found == g_listeners.end())
        return false;
    host = found->second.host;
    port = found->second.port;
    return true;
}

// Notes a connection of the listener by its local port; the last few are
// kept, so that a Contact naming one of them is known as ours.
void noteConnection(const pjsip_tpfactory* factory, int port)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_listeners.find(factory);
    if (found == g_listeners.end())
        return;
    auto& ports = found->second.connections;
    if (std::find(ports.begin(), ports.end(), port) != ports.end())
        return;
    ports.push_back(port);
    if (ports.size() > KeptConnections)
        ports.pop_front();
}

bool wasConnection(const pjsip_tpfactory* factory, int port)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto found = g_listeners.find(factory);
    if (found == g_listeners.end())
        return false;
    const auto& ports = found->second.connections;
    return std::find(ports.begin(), ports.end(), port) != ports.end();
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

// ---- the Contact as made ----

extern pjsip_module g_module;

// A Contact's URI as pjsua made it, kept on the message while the header
// carries a written one.
struct Made {
    pjsip_contact_hdr* header;
    pjsip_uri* uri;
    Made* next;
};

bool restoreMade(pjsip_tx_data* tdata)
{
    bool changed = false;
    for (auto* made = static_cast<Made*>(tdata->mod_data[g_module.id]); made; made = made->next)
        if (made->header->uri != made->uri) {
            made->header->uri = made->uri;
            changed = true;
        }
    return changed;
}

// Names host:port in the Contact. The header's URI may be shared with the
// dialog or registration that made it: a changed copy replaces it, and the
// URI as made is kept for the next send.
void nameInContact(pjsip_tx_data* tdata, pjsip_contact_hdr* contact, const pj_str_t& host, int port)
{
    auto*& first = reinterpret_cast<Made*&>(tdata->mod_data[g_module.id]);
    bool known = false;
    for (auto* made = first; made && !known; made = made->next)
        known = made->header == contact;
    if (!known) {
        auto* made = PJ_POOL_ALLOC_T(tdata->pool, Made);
        *made = Made{contact, contact->uri, first};
        first = made;
    }
    auto* copy = static_cast<pjsip_uri*>(pjsip_uri_clone(tdata->pool, contact->uri));
    auto* target = static_cast<pjsip_sip_uri*>(pjsip_uri_get_uri(copy));
    pj_strdup(tdata->pool, &target->host, &host);
    target->port = port;
    contact->uri = copy;
}

// The Contact of a message over a connection this machine opened: the
// connection's own address where pjsua named the listener or an earlier
// connection. True when it changed the message.
bool nameConnection(pjsip_tx_data* tdata)
{
    pjsip_transport* transport = tdata->tp_info.transport;
    if (!outgoingConnection(transport) || !transport->factory)
        return false;
    // The connection's listener may be closed already (an account removed
    // while its un-REGISTER is still being sent): its published address is
    // the copy taken when it was made, never read through the connection.
    std::string published;
    int publishedPort = 0;
    if (!listenerOf(transport->factory, published, publishedPort))
        return false;
    const pjsip_host_port& own = transport->local_name;
    const int ownPort = portOf(own.port, transport);
    if (ownPort == portOf(publishedPort, transport) && text(own.host) == published)
        return false;
    // Known as ours from now on, for the Contacts of later connections.
    noteConnection(transport->factory, ownPort);
    const auto namesListener = [&](const pjsip_sip_uri* sip) {
        return sip && portOf(sip->port, transport) == portOf(publishedPort, transport) && isOwnHost(sip->host, published);
    };
    const std::vector<pjsip_contact_hdr*> contacts = contactsOf(tdata->msg);
    bool changed = false;
    // A message that already names the connection: pjsua's own rewrite once
    // the registrar's answer showed the connection. It registers the
    // connection's address and removes the binding of the listening port,
    // which the registrar never had, as every message over the connection
    // named the connection instead: that removal is left out.
    for (pjsip_contact_hdr* contact : contacts) {
        const pjsip_sip_uri* sip = sipUriOf(contact);
        if (!sip || portOf(sip->port, transport) != ownPort || pj_stricmp(&sip->host, &own.host) != 0)
            continue;
        for (pjsip_contact_hdr* other : contacts)
            if (other->expires == 0 && namesListener(sipUriOf(other))) {
                pj_list_erase(other);
                changed = true;
            }
        return changed;
    }
    // A Contact that names the listener, or an earlier connection of it while
    // the message leaves over another one: it names this connection. A
    // removal of an earlier connection is left as it is.
    const pjsip_expires_hdr* expires = expiresOf(tdata->msg);
    const bool removing = expires && expires->ivalue == 0;
    for (pjsip_contact_hdr* contact : contacts) {
        const pjsip_sip_uri* sip = sipUriOf(contact);
        if (!sip)
            continue;
        const bool earlier = !removing && contact->expires != 0 && portOf(sip->port, transport) != ownPort &&
                             isOwnHost(sip->host, published) &&
                             wasConnection(transport->factory, portOf(sip->port, transport));
        if (!earlier && !namesListener(sip))
            continue;
        nameInContact(tdata, contact, own.host, own.port);
        changed = true;
    }
    return changed;
}

// A REGISTER over a connection whose bound Contact names what a registrar saw
// of another of this machine's connections names its own connection instead.
bool moveToConnection(pjsip_tx_data* tdata)
{
    pjsip_transport* transport = tdata->tp_info.transport;
    const pjsip_expires_hdr* expires = expiresOf(tdata->msg);
    if (!outgoingConnection(transport) || (expires && expires->ivalue == 0))
        return false;
    const pjsip_host_port& own = transport->local_name;
    bool changed = false;
    for (pjsip_contact_hdr* contact : contactsOf(tdata->msg)) {
        const pjsip_sip_uri* sip = sipUriOf(contact);
        if (!sip || contact->expires == 0)
            continue;
        if (!seenOfAnother(own.host, portOf(own.port, transport), sip->host, portOf(sip->port, transport)))
            continue;
        nameInContact(tdata, contact, own.host, own.port);
        changed = true;
    }
    return changed;
}

// ---- the module ----

pj_status_t onTxMessage(pjsip_tx_data* tdata)
{
    pjsip_msg* msg = tdata->msg;
    if (!msg)
        return PJ_SUCCESS;
    bool changed = restoreMade(tdata);
    changed = nameConnection(tdata) || changed;
    if (!isRegisterRequest(msg)) {
        if (changed)
            pjsip_tx_data_invalidate_msg(tdata);
        return PJ_SUCCESS;
    }
    changed = moveToConnection(tdata) || changed;
    const std::string account = accountOf(msg);
    changed = w4sua_reg_contact_rewrite_removals(tdata->pool, msg, account.empty() ? std::string() : acceptedOf(account)) ||
              changed;
    if (changed)
        pjsip_tx_data_invalidate_msg(tdata);
    const std::string branch = branchOf(msg);
    if (account.empty() || branch.empty())
        return PJ_SUCCESS;
    // What this REGISTER binds as it leaves.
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

// The answer to a REGISTER: a 2xx over a connection shows what the registrar
// saw of it; a 2xx to a REGISTER the module saw leave makes its binding the
// account's accepted Contact (an un-REGISTER's leaves none), and its source
// the registrar's live address.
pj_bool_t onRxResponse(pjsip_rx_data* rdata)
{
    const pjsip_msg* msg = rdata->msg_info.msg;
    const pjsip_cseq_hdr* cseq = rdata->msg_info.cseq;
    const pjsip_via_hdr* via = rdata->msg_info.via;
    if (!msg || msg->type != PJSIP_RESPONSE_MSG || !cseq || cseq->method.id != PJSIP_REGISTER_METHOD || !via ||
        msg->line.status.code < 200)
        return PJ_FALSE;
    const bool success = msg->line.status.code / 100 == 2;
    pjsip_transport* transport = rdata->tp_info.transport;
    if (success && outgoingConnection(transport)) {
        const pj_str_t& host = via->recvd_param.slen ? via->recvd_param : via->sent_by.host;
        const int port = via->rport_param > 0 ? via->rport_param : portOf(via->sent_by.port, transport);
        noteSeen(transport->local_name.host, portOf(transport->local_name.port, transport), host, port);
    }
    const std::string branch = text(via->branch_param);
    bool live = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto it = g_sent.begin(); it != g_sent.end(); ++it) {
            if (it->branch != branch)
                continue;
            if (success) {
                if (it->binding.empty()) {
                    g_accepted.erase(it->account);
                } else {
                    g_accepted[it->account] = it->binding;
                    live = true;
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
    }
    if (live)
        W4::SuaResolver::markAccepted(rdata->pkt_info.src_addr);
    return PJ_FALSE;
}

// Before the transaction layer on the way in, so that it sees every answer
// (and lets it pass); on the way out after every module of the application's
// priority (pjsua's), right before the message is printed.
pjsip_module g_module = {
    nullptr, nullptr,                                  // prev, next
    {const_cast<char*>("mod-w4-reg-contact"), 18},     // name
    -1,                                                // id
    PJSIP_MOD_PRIORITY_TSX_LAYER - 1,                  // priority
    nullptr, nullptr, nullptr, nullptr,                // load, start, stop, unload
    nullptr, &onRxResponse,                            // on_rx_request, on_rx_response
    &onTxMessage, &onTxMessage,                        // on_tx_request, on_tx_response
    nullptr,                                           // on_tsx_state
};

// ---- the installation's instance ----

bool validInstance(const std::string& value)
{
    // <urn:uuid:xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx>
    static const std::string head = "<urn:uuid:";
    if (value.size() != head.size() + 36 + 1 || value.compare(0, head.size(), head) != 0 || value.back() != '>')
        return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = value[head.size() + i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

std::string newInstance()
{
    unsigned char bytes[16];
    std::size_t have = 0;
    while (have < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
        if (n <= 0)
            return std::string();
        have += std::size_t(n);
    }
    // A random (version 4) UUID.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    char out[64];
    std::snprintf(out, sizeof out,
                  "<urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x>", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return out;
}

// Whether a file or directory is this user's alone: owned by this user,
// and writable by no other (a data directory under /tmp, where HOME is not
// set, may be another user's).
bool ownOnly(const struct stat& status)
{
    return status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The file's first line, at most 128 bytes read; "" when it cannot be read
// or is no plain file of this user's alone (a link is not followed, a FIFO
// never waited on).
std::string readSmall(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::string();
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || !ownOnly(status)) {
        ::close(fd);
        return std::string();
    }
    char buffer[128];
    std::size_t have = 0;
    while (have < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
        if (n <= 0)
            break;
        have += std::size_t(n);
    }
    ::close(fd);
    std::string value(buffer, have);
    const std::size_t end = value.find_first_of("\r\n");
    return end == std::string::npos ? value : value.substr(0, end);
}

} // namespace

std::string w4sua_reg_contact_instance(const std::string& directory, const std::string& engine)
{
    if (directory.empty() || engine.empty() || engine.find('/') != std::string::npos)
        return std::string();
    const std::string path = directory + "/sip-instance-" + engine;
    struct stat status{};
    if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !ownOnly(status))
        return std::string();
    std::string value = readSmall(path);
    if (validInstance(value))
        return value;
    value = newInstance();
    const std::string other = newInstance();
    if (value.empty() || other.empty())
        return std::string();
    // Written whole under a name of its own, then put in place: a reader
    // never sees half of it. Two phones starting at once may each write one;
    // the one in place is read back, so both use the same.
    const std::string temporary = path + ".new-" + other.substr(10, 36);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::string();
    const std::string line = value + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temporary.c_str());
        return std::string();
    }
    // Not over a valid one another phone put in place meanwhile.
    if (::link(temporary.c_str(), path.c_str()) != 0 && !validInstance(readSmall(path)))
        ::rename(temporary.c_str(), path.c_str());
    ::unlink(temporary.c_str());
    value = readSmall(path);
    return validInstance(value) ? value : std::string();
}

void w4sua_reg_contact_set_reg_id(pjsua_acc_config* config, unsigned id, std::string* text)
{
    // An id is a positive 31-bit number.
    *text = std::to_string(id % 0x7fffffffu == 0 ? 1u : id % 0x7fffffffu);
    config->rfc5626_reg_id = pj_str(const_cast<char*>(text->c_str()));
}

bool w4sua_reg_contact_set_instance(pjsua_acc_config* config, const std::string& directory, const std::string& engine,
                                    std::string* text)
{
    *text = w4sua_reg_contact_instance(directory, engine);
    const bool kept = !text->empty();
    if (!kept) {
        // Never pjsua's own, which is made of the host name and so shared by
        // every machine of that name: one of this process's, the same for
        // all its accounts of the engine.
        static std::mutex mutex;
        static std::map<std::string, std::string> ofThisProcess;
        std::lock_guard<std::mutex> lock(mutex);
        std::string& own = ofThisProcess[engine];
        if (own.empty())
            own = newInstance();
        *text = own;
    }
    if (!text->empty())
        config->rfc5626_instance_id = pj_str(const_cast<char*>(text->c_str()));
    return kept;
}

void w4sua_reg_contact_add_listener(pjsua_transport_id id)
{
    pjsua_transport_info info;
    if (pjsua_transport_get_info(id, &info) != PJ_SUCCESS || !(info.flag & PJSIP_TRANSPORT_RELIABLE))
        return;
    const pjsip_tpfactory* factory = pjsua_get_var()->tpdata[id].data.factory;
    if (!factory)
        return;
    Published published{text(factory->addr_name.host), factory->addr_name.port, {}};
    std::lock_guard<std::mutex> lock(g_mutex);
    g_listeners[factory] = std::move(published);
}

bool w4sua_reg_contact_strip_removals(pjsip_msg* msg)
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

bool w4sua_reg_contact_rewrite_removals(pj_pool_t* pool, pjsip_msg* msg, const std::string& accepted)
{
    if (!isRegisterRequest(msg))
        return false;
    const std::vector<pjsip_contact_hdr*> contacts = contactsOf(msg);
    for (pjsip_contact_hdr* contact : contacts)
        if (contact->star)
            return false;
    if (accepted.empty() || contacts.empty())
        return w4sua_reg_contact_strip_removals(msg);
    static const pj_str_t name = {const_cast<char*>("Contact"), 7};
    pj_str_t value;
    pj_strdup2_with_null(pool, &value, accepted.c_str());
    auto* removal = static_cast<pjsip_contact_hdr*>(pjsip_parse_hdr(pool, &name, value.ptr, value.slen, nullptr));
    if (!removal || removal->star || !removal->uri)
        return w4sua_reg_contact_strip_removals(msg);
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
            // A removal the registration client put in: the accepted Contact
            // is removed instead.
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

pj_status_t w4sua_reg_contact_register(pjsip_endpoint* endpt)
{
    PJ_ASSERT_RETURN(endpt, PJ_EINVAL);
    return w4sua_endpoint_module_register(endpt, &g_module, &g_endpoint, forgetAll);
}
