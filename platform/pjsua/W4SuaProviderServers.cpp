#include "W4SuaProviderServers.h"

#include <pjsua-lib/pjsua_internal.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace {

// How many names' last answers are kept for the accounts that take one up
// later (a registration's answer comes after its REGISTER's lookup).
const std::size_t kNamesKept = 32;

// A server of an account's provider: its registrar or a proxy.
struct Server {
    std::string host;  // lower case
    pj_uint16_t port = 0;  // the one the account sends to
    bool literal = false;
    std::vector<pj_sockaddr> addresses;
};

struct Account {
    bool known = false;
    // The kind of transport the account sends over; a TCP or TLS account's
    // provider counts over that kind only.
    int transport = PJSIP_TRANSPORT_UNSPECIFIED;
    pj_sockaddr answered;  // where its registrar's answer came from
    std::string answeredText;  // the same as "address:port"
    std::string user;
    std::string domain;  // lower case
    std::vector<Server> servers;
};

struct Name {
    std::string host;
    std::vector<pj_sockaddr> addresses;
};

// Written from pjsua's callbacks and the resolver's answers, read on the
// threads that receive requests. Nothing is called while it is held.
std::mutex g_mutex;
Account g_accounts[PJSUA_MAX_ACC];
// The last answers, the latest first.
std::vector<Name> g_names;

bool validAccount(pjsua_acc_id account)
{
    return account >= 0 && account < static_cast<pjsua_acc_id>(PJ_ARRAY_SIZE(g_accounts));
}

std::string lower(const char* text, std::size_t length)
{
    std::string result(text, length);
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string lower(const pj_str_t& text)
{
    return text.slen > 0 ? lower(text.ptr, static_cast<std::size_t>(text.slen)) : std::string();
}

std::string copy(const pj_str_t& text)
{
    return text.slen > 0 ? std::string(text.ptr, static_cast<std::size_t>(text.slen)) : std::string();
}

bool sameHost(const pj_sockaddr& a, const pj_sockaddr& b)
{
    if (a.addr.sa_family != b.addr.sa_family)
        return false;
    pj_sockaddr left, right;
    pj_sockaddr_cp(&left, &a);
    pj_sockaddr_cp(&right, &b);
    pj_sockaddr_set_port(&left, 0);
    pj_sockaddr_set_port(&right, 0);
    return pj_sockaddr_cmp(&left, &right) == 0;
}

// The address of an IP literal host ("[...]" stripped by the parser).
bool literalAddress(const std::string& host, pj_sockaddr& address)
{
    pj_str_t text;
    pj_strset(&text, const_cast<char*>(host.data()), static_cast<pj_ssize_t>(host.size()));
    pj_sockaddr_init(pj_AF_INET(), &address, nullptr, 0);
    if (pj_inet_pton(pj_AF_INET(), &text, &address.ipv4.sin_addr) == PJ_SUCCESS)
        return true;
    pj_sockaddr_init(pj_AF_INET6(), &address, nullptr, 0);
    return pj_inet_pton(pj_AF_INET6(), &text, &address.ipv6.sin6_addr) == PJ_SUCCESS;
}

// A transport type without its IPv6 flag.
int kindOf(int type)
{
    return type & ~PJSIP_TRANSPORT_IPV6;
}

// The kind of transport a request came over.
int kindOf(const pjsip_rx_data* rdata)
{
    return rdata->tp_info.transport ? kindOf(rdata->tp_info.transport->key.type) : PJSIP_TRANSPORT_UNSPECIFIED;
}

// The server a SIP URI of the account's configuration names, or none.
bool serverOf(pj_pool_t* pool, const std::string& text, Server& server)
{
    if (text.empty())
        return false;
    std::string buffer = text;
    pjsip_uri* parsed = pjsip_parse_uri(pool, &buffer[0], buffer.size(), PJSIP_PARSE_URI_AS_NAMEADDR);
    if (!parsed)
        return false;
    parsed = static_cast<pjsip_uri*>(pjsip_uri_get_uri(parsed));
    if (!PJSIP_URI_SCHEME_IS_SIP(parsed) && !PJSIP_URI_SCHEME_IS_SIPS(parsed))
        return false;
    const pjsip_sip_uri* uri = static_cast<const pjsip_sip_uri*>(static_cast<void*>(parsed));
    server.host = lower(uri->host);
    if (server.host.empty())
        return false;
    server.port = static_cast<pj_uint16_t>(uri->port);
    if (server.port == 0) {
        const bool tls = PJSIP_URI_SCHEME_IS_SIPS(parsed) || pj_stricmp2(&uri->transport_param, "tls") == 0;
        server.port = tls ? 5061 : 5060;
    }
    pj_sockaddr address;
    server.literal = literalAddress(server.host, address);
    if (server.literal)
        server.addresses.push_back(address);
    return true;
}

// The account's registrar and proxies, and pjsua's outbound proxies, from
// their configuration; with its user and domain.
void describe(pjsua_acc_id account, Account& described)
{
    std::vector<std::string> uris;
    PJSUA_LOCK();
    if (pjsua_acc_is_valid(account)) {
        const pjsua_acc& acc = pjsua_var.acc[account];
        described.user = copy(acc.user_part);
        described.domain = lower(acc.srv_domain);
        described.transport = kindOf(acc.tp_type);
        uris.push_back(copy(acc.cfg.reg_uri));
        for (unsigned i = 0; i < acc.cfg.proxy_cnt && i < PJ_ARRAY_SIZE(acc.cfg.proxy); ++i)
            uris.push_back(copy(acc.cfg.proxy[i]));
        for (unsigned i = 0; i < pjsua_var.ua_cfg.outbound_proxy_cnt && i < PJ_ARRAY_SIZE(pjsua_var.ua_cfg.outbound_proxy); ++i)
            uris.push_back(copy(pjsua_var.ua_cfg.outbound_proxy[i]));
    }
    PJSUA_UNLOCK();
    pj_pool_t* pool = pjsua_pool_create("w4admission", 1024, 1024);
    if (!pool)
        return;
    for (const std::string& uri : uris) {
        Server server;
        if (serverOf(pool, uri, server))
            described.servers.push_back(std::move(server));
    }
    pj_pool_release(pool);
}

// Whether the source is one of the account's servers (with the lock), for a
// request that came over that kind of transport. A TCP or TLS account's
// provider calls over a connection of the account's own kind: a datagram's
// source is anyone's to write, and a TLS account takes no call in the clear.
bool holds(const Account& account, const pj_sockaddr& source, int kind)
{
    if (!account.known)
        return false;
    if ((account.transport == PJSIP_TRANSPORT_TCP || account.transport == PJSIP_TRANSPORT_TLS) &&
        kindOf(kind) != account.transport)
        return false;
    if (pj_sockaddr_cmp(&account.answered, &source) == 0)
        return true;
    for (const Server& server : account.servers)
        for (const pj_sockaddr& address : server.addresses)
            if (sameHost(address, source) && pj_sockaddr_get_port(&source) == server.port)
                return true;
    return false;
}

std::string sourceText(const pjsip_rx_data* rdata)
{
    return std::string(rdata->pkt_info.src_name) + ":" + std::to_string(rdata->pkt_info.src_port);
}

// The user and host of a SIP URI, lower case host; false for other schemes.
bool userAndHost(const pjsip_uri* uri, std::string& user, std::string& host)
{
    if (!uri)
        return false;
    const void* inner = pjsip_uri_get_uri(const_cast<pjsip_uri*>(uri));
    if (!PJSIP_URI_SCHEME_IS_SIP(inner) && !PJSIP_URI_SCHEME_IS_SIPS(inner))
        return false;
    const pjsip_sip_uri* sip = static_cast<const pjsip_sip_uri*>(inner);
    user = copy(sip->user);
    host = lower(sip->host);
    return true;
}

} // namespace

void w4sua_provider_set_registrar(pjsua_acc_id account, const pjsip_rx_data* answer)
{
    if (!validAccount(account) || !answer)
        return;
    Account described;
    describe(account, described);
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Server& server : described.servers) {
        if (server.literal)
            continue;
        const auto found = std::find_if(g_names.begin(), g_names.end(),
                                        [&](const Name& name) { return name.host == server.host; });
        if (found != g_names.end()) {
            server.addresses = found->addresses;
            continue;
        }
        // An answer no longer kept here: the account's own last one stands.
        for (const Server& kept : g_accounts[account].servers)
            if (kept.host == server.host && !kept.literal)
                server.addresses = kept.addresses;
    }
    described.known = true;
    pj_sockaddr_cp(&described.answered, &answer->pkt_info.src_addr);
    described.answeredText = sourceText(answer);
    g_accounts[account] = std::move(described);
}

void w4sua_provider_forget(pjsua_acc_id account)
{
    if (!validAccount(account))
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_accounts[account] = Account();
}

void w4sua_provider_reset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Account& account : g_accounts)
        account = Account();
    g_names.clear();
}

void w4sua_provider_name_resolved(const std::string& host, const std::vector<pj_sockaddr>& addresses)
{
    Name name;
    name.host = lower(host.data(), host.size());
    const std::size_t count = std::min<std::size_t>(addresses.size(), W4SUA_PROVIDER_MAX_ADDRESSES);
    name.addresses.assign(addresses.begin(), addresses.begin() + static_cast<std::ptrdiff_t>(count));
    if (name.host.empty() || name.addresses.empty())
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Account& account : g_accounts)
        for (Server& server : account.servers)
            if (!server.literal && server.host == name.host)
                server.addresses = name.addresses;
    g_names.erase(std::remove_if(g_names.begin(), g_names.end(), [&](const Name& kept) { return kept.host == name.host; }),
                  g_names.end());
    g_names.insert(g_names.begin(), std::move(name));
    if (g_names.size() > kNamesKept)
        g_names.resize(kNamesKept);
}

bool w4sua_provider_has_registrar(pjsua_acc_id account)
{
    if (!validAccount(account))
        return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_accounts[account].known;
}

pj_bool_t w4sua_provider_admits(pjsua_acc_id account, const pj_sockaddr* source, pjsip_transport_type_e kind)
{
    if (!validAccount(account) || !source)
        return PJ_TRUE;
    std::lock_guard<std::mutex> lock(g_mutex);
    const Account& found = g_accounts[account];
    return !found.known || holds(found, *source, kind) ? PJ_TRUE : PJ_FALSE;
}

std::string w4sua_provider_of(pjsua_acc_id account, const pjsip_rx_data* rdata)
{
    if (!rdata)
        return std::string();
    if (validAccount(account)) {
        std::lock_guard<std::mutex> lock(g_mutex);
        const Account& found = g_accounts[account];
        if (holds(found, rdata->pkt_info.src_addr, kindOf(rdata)))
            return found.answeredText;
    }
    return sourceText(rdata);
}

void w4sua_provider_find_account(const pjsip_rx_data* rdata, pjsua_acc_id* account)
{
    if (!rdata || !account || !rdata->msg_info.msg || rdata->msg_info.msg->type != PJSIP_REQUEST_MSG)
        return;
    // The names the request is for: its Request-URI's and its To's.
    std::string users[2], hosts[2];
    const bool named[2] = {
        userAndHost(rdata->msg_info.msg->line.req.uri, users[0], hosts[0]),
        rdata->msg_info.to && userAndHost(rdata->msg_info.to->uri, users[1], hosts[1]),
    };
    std::lock_guard<std::mutex> lock(g_mutex);
    // pjsua's choice stands when the request comes from its provider.
    if (validAccount(*account) && holds(g_accounts[*account], rdata->pkt_info.src_addr, kindOf(rdata)))
        return;
    pjsua_acc_id byUser = PJSUA_INVALID_ID;
    for (pjsua_acc_id i = 0; i < static_cast<pjsua_acc_id>(PJ_ARRAY_SIZE(g_accounts)); ++i) {
        const Account& candidate = g_accounts[i];
        if (!holds(candidate, rdata->pkt_info.src_addr, kindOf(rdata)))
            continue;
        for (int n = 0; n < 2; ++n) {
            if (!named[n] || users[n] != candidate.user)
                continue;
            if (hosts[0] == candidate.domain || hosts[1] == candidate.domain) {
                *account = i;
                return;
            }
            if (byUser == PJSUA_INVALID_ID)
                byUser = i;
        }
    }
    if (byUser != PJSUA_INVALID_ID)
        *account = byUser;
}
