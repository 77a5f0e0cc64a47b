/*
 * Hands out pjsua SIP transports to accounts. It takes back one kept for the calls of a deleted
 * account with the same owner key, or opens a new one on successive ports of the account's window,
 * or shares a held one that fits. Each transport's Holders records its linked accounts, the calls
 * it is kept for and the registrations sending over it. close calls pjsua_transport_close only
 * when all three are empty, and release, registrationEnded and onCallEnded each drop a holder and
 * then call close. onTransportStateChanged, pjsua's callback, writes a certificate error into the
 * pending-error string of each account whose registration used a failed TLS connection, then hands
 * the report to the manager, which only logs.
 */
#include "W4PJSIPTransportManager.h"

#include <string>

#include <pjsua-lib/pjsua_internal.h>

#include "W4Log.h"
#include "W4PJSIPPrinters.h"
#include "W4SuaRegContact.h"
#include "W4Singleton.h"
#include "W4SuaLock.h"
#include "W4SuaTransportError.h"
#include "W4Util.h"

namespace W4 {

namespace {

// As a transaction's timeout (64 times T1).
constexpr long TlsHandshakeTimeoutSec = 32;

// The ports to try (start, then attempts consecutive ones) and the bounds fits accepts for a held
// transport.
struct Window {
    uint16_t start;
    unsigned attempts;
    uint16_t minPort;
    uint16_t maxPort;
};

Window windowOf(const Options::Account& options) {
    if (options.m_sipPortRange) {
        const Options::Transport::PortRange& range = *options.m_sipPortRange;
        // A range() of zero still gives one attempt, at minPort.
        return Window{range.minPort(), range.range() ? range.range() : 1u, range.minPort(), range.maxPort()};
    }
    // Without a range, one attempt with port 0 is made, and fits accepts a transport on any port.
    return Window{0, 1, 0, 65535};
}

void defaultTransportConf(pjsua_transport_config& config, Options::Transport::Protocol protocol) {
    pjsua_transport_config_default(&config);
    config.qos_type = PJ_QOS_TYPE_BEST_EFFORT;
    if (protocol == Options::Transport::Protocol::TLS) {
        // Asked for once, at the first TLS transport.
        static const std::string caList = Util::CAListFile().string();
        config.tls_setting.verify_server = PJ_TRUE;
        config.tls_setting.ca_list_file = pj_str(const_cast<char*>(caList.c_str()));
        // A connect and handshake that get no answer end after a
        // transaction's timeout, so that the next request makes a new
        // connection rather than queueing behind the stalled one. A
        // connection for a message that has a next address gets the
        // pjproject build's shorter bound (4 s).
        config.tls_setting.timeout.sec = TlsHandshakeTimeoutSec;
        config.tls_setting.timeout.msec = 0;
    }
}

// Who an account is, for taking back the transport kept for its calls.
std::string ownerOf(const Options::Account& options) {
    // The key joins the protocol's number, user@domain and the range when one is set, e.g.
    // "<protocol>|user@domain|5060-5069", so only an account with the same protocol, identity and
    // range counts as the former owner.
    std::string owner = std::to_string(static_cast<int>(options.m_protocol)) + "|" + options.m_username + "@" +
                        options.m_domain;
    if (options.m_sipPortRange)
        owner += "|" + std::to_string(options.m_sipPortRange->minPort()) + "-" +
                 std::to_string(options.m_sipPortRange->maxPort());
    return owner;
}

} // namespace

pjsip_transport_type_e to_pjsip_transport(Options::Transport::Protocol protocol) {
    W4_TRACE_STATIC("protocol = " << static_cast<uint32_t>(protocol));
    switch (protocol) {
    case Options::Transport::Protocol::UDP:
        return PJSIP_TRANSPORT_UDP;
    case Options::Transport::Protocol::TCP:
        return PJSIP_TRANSPORT_TCP;
    case Options::Transport::Protocol::TLS:
        return PJSIP_TRANSPORT_TLS;
    // An unknown protocol gives UNSPECIFIED; create then writes no error text.
    default:
        return PJSIP_TRANSPORT_UNSPECIFIED;
    }
}

int PJSIPTransportManager::create(const Options::Account& options, std::string* error) {
    W4_TRACE_ENTRY("options = " << options);
    // A kept transport is tried first, so a re-created account reuses the transport its calls
    // still hold rather than adding one.
    const int kept = findKept(options);
    if (kept != -1) {
        W4_LOG_DEBUG("Transport " << kept << " kept for calls is taken back");
        return kept;
    }
    Window window = windowOf(options);
    pjsua_transport_config config;
    defaultTransportConf(config, options.m_protocol);
    if (options.m_protocol == Options::Transport::Protocol::TLS) {
        // For TLS, any held transport that fits is shared before a new one is opened.
        const int held = findFirst(options);
        if (held != -1) {
            W4_LOG_DEBUG("pjsua_transport_create: status = " << 0);
            return held;
        }
    }
    const pjsip_transport_type_e type = to_pjsip_transport(options.m_protocol);
    pj_status_t status = PJ_EINVAL;
    pjsua_transport_id id = -1;
    unsigned lastPort = window.start;
    // With pjsua's table of transports full (transports kept for calls or
    // for registrations kept on their own count too) none is made, as
    // pjsua would refuse it: one held that fits is shared below.
    if (full()) {
        W4_LOG_DEBUG("pjsua has no room for another transport");
        status = PJ_ETOOMANY;
        window.attempts = 0;
    }
    // Ports are tried upward from start until one opens. With start 5060 and 3 attempts: 5060,
    // then 5061, then 5062. The loop stops past 65535, and lastPort keeps the last port tried for
    // the error text.
    for (unsigned attempt = 0; attempt < window.attempts; ++attempt) {
        const unsigned port = window.start + attempt;
        if (port > 65535)
            break;
        lastPort = port;
        W4_LOG_DEBUG("pjsua_transport_create: attempt with port " << port);
        config.port = port;
        status = pjsua_transport_create(type, &config, &id);
        if (status == PJ_SUCCESS)
            break;
    }
    W4_LOG_DEBUG("pjsua_transport_create: status = " << status);
    if (status == PJ_SUCCESS) {
        w4sua_reg_contact_add_listener(id);
        // The entry starts with no holders, so close would close it at once until link adds the
        // account.
        m_transports[id].owner = ownerOf(options);
        return id;
    }
    // On failure a held transport that fits is shared. error is only written when none is held, so
    // a caller that gets an id back sees no error.
    const int held = findFirst(options);
    if (held == -1 && error && type != PJSIP_TRANSPORT_UNSPECIFIED)
        *error = w4sua_transport_error(type, window.start, lastPort, status);
    return held;
}

bool PJSIPTransportManager::fits(int transportId, const Options::Account& options) const {
    pjsua_transport_info info;
    // An id pjsua no longer knows never fits.
    if (pjsua_transport_get_info(transportId, &info) != PJ_SUCCESS)
        return false;
    const Window window = windowOf(options);
    const unsigned port = info.local_name.port;
    return info.type == to_pjsip_transport(options.m_protocol) && port >= window.minPort && port <= window.maxPort;
}

bool PJSIPTransportManager::full() {
    // The array is sized to pjsua's table of transports. The table counts as full when enumeration
    // fills the whole array.
    pjsua_transport_id ids[PJ_ARRAY_SIZE(pjsua_get_var()->tpdata)];
    unsigned count = PJ_ARRAY_SIZE(ids);
    return pjsua_enum_transports(ids, &count) == PJ_SUCCESS && count >= PJ_ARRAY_SIZE(ids);
}

bool PJSIPTransportManager::onlyHeldBy(int transportId, int accountId) const {
    const auto found = m_transports.find(transportId);
    // A transport kept for any call never closes on this release alone.
    if (found == m_transports.end() || !found->second.calls.empty())
        return false;
    const Holders& holders = found->second;
    // -1 asks about a registration kept on its own: it must be the single registration, with no
    // account linked.
    if (accountId == -1)
        return holders.accounts.empty() && holders.registrations == 1;
    // A lingering call of the account would be added to calls by release, so the transport would
    // stay open.
    for (const auto& lingering : m_lingering)
        if (lingering.second == accountId)
            return false;
    return holders.registrations == 0 && holders.accounts.size() == 1 && holders.accounts.count(accountId) == 1;
}

int PJSIPTransportManager::findKept(const Options::Account& options) const {
    W4_TRACE_ENTRY("options = " << options);
    // The account's own first, then any other that fits: each taken back
    // is one transport fewer.
    const std::string owner = ownerOf(options);
    int other = -1;
    for (const auto& entry : m_transports) {
        // Only transports that no account holds but some call still needs are candidates; a
        // transport held by an account, or by nothing, is skipped.
        if (!entry.second.accounts.empty() || entry.second.calls.empty() || !fits(entry.first, options))
            continue;
        if (entry.second.owner == owner)
            return entry.first;
        if (other == -1)
            other = entry.first;
    }
    return other;
}

int PJSIPTransportManager::findFirst(const Options::Account& options) const {
    W4_TRACE_ENTRY("options = " << options);
    for (const auto& entry : m_transports)
        if (fits(entry.first, options))
            return entry.first;
    return -1;
}

void PJSIPTransportManager::link(int transportId, int accountId) {
    W4_TRACE_ENTRY("transportId = " << transportId << ", accountId = " << accountId);
    // -1 on either side, as from a failed create, records nothing.
    if (transportId == -1 || accountId == -1)
        return;
    // operator[] makes an entry for an id not seen before; its owner then stays empty, so findKept
    // never matches it as an account's own.
    m_transports[transportId].accounts.insert(accountId);
}

pj_status_t PJSIPTransportManager::release(int transportId, int accountId, const std::vector<std::string>& calls) {
    W4_TRACE_ENTRY("transportId = " << transportId << ", accountId = " << accountId << ", calls = " << calls.size());
    auto found = m_transports.find(transportId);
    // An unknown id returns success without calling pjsua.
    if (found == m_transports.end())
        return PJ_SUCCESS;
    found->second.accounts.erase(accountId);
    // For example, account 3 deleted during call "abc" leaves calls {abc}; close below returns
    // success without closing, and onCallEnded("abc") later closes the transport.
    found->second.calls.insert(calls.begin(), calls.end());
    // Calls of this account that ended but whose dialogs live on hold the transport too.
    for (const auto& lingering : m_lingering)
        if (lingering.second == accountId)
            found->second.calls.insert(lingering.first);
    if (!found->second.calls.empty() && found->second.accounts.empty())
        W4_LOG_DEBUG("Transport " << transportId << " is kept for " << found->second.calls.size() << " call(s)");
    return close(transportId);
}

void PJSIPTransportManager::holdForRegistration(int transportId) {
    W4_TRACE_ENTRY("transportId = " << transportId);
    auto found = m_transports.find(transportId);
    if (found != m_transports.end())
        ++found->second.registrations;
}

void PJSIPTransportManager::registrationEnded(int transportId) {
    W4_TRACE_ENTRY("transportId = " << transportId);
    auto found = m_transports.find(transportId);
    // A transport without a recorded registration is left alone, so registrations never wraps
    // below zero.
    if (found == m_transports.end() || found->second.registrations == 0)
        return;
    --found->second.registrations;
    close(transportId);
}

void PJSIPTransportManager::onCallDisconnected(int accountId, const std::string& call) {
    W4_TRACE_ENTRY("accountId = " << accountId << ", call = " << call);
    // A call id seen again keeps only its latest account.
    m_lingering[call] = accountId;
}

void PJSIPTransportManager::onCallEnded(const std::string& call) {
    W4_TRACE_ENTRY("call = " << call);
    m_lingering.erase(call);
    // Ids are collected first because close erases from m_transports, which would invalidate the
    // loop's iterator.
    std::vector<int> freed;
    for (auto& entry : m_transports)
        if (entry.second.calls.erase(call) && entry.second.calls.empty() && entry.second.accounts.empty() &&
            entry.second.registrations == 0)
            freed.push_back(entry.first);
    for (int transportId : freed)
        close(transportId);
}

pj_status_t PJSIPTransportManager::close(int transportId) {
    W4_TRACE_ENTRY("transportId = " << transportId);
    if (transportId == -1)
        return PJ_SUCCESS;
    auto found = m_transports.find(transportId);
    // An id absent from the map is still closed in pjsua; only a known entry with a holder stops
    // the close.
    if (found != m_transports.end()) {
        if (!found->second.accounts.empty() || !found->second.calls.empty() || found->second.registrations > 0)
            return PJ_SUCCESS;
        // The entry is erased before pjsua closes the transport, whatever status pjsua returns.
        m_transports.erase(found);
    }
    const pj_status_t status = pjsua_transport_close(transportId, PJ_FALSE);
    W4_LOG_DEBUG("pjsua_transport_close: status = " << status << ", transportId = " << transportId);
    return status;
}

void PJSIPTransportManager::clear() {
    W4_TRACE_ENTRY("");
    // Only the bookkeeping goes; nothing is closed in pjsua.
    m_transports.clear();
    m_lingering.clear();
}

std::set<int> PJSIPTransportManager::accounts(int transportId) const {
    auto found = m_transports.find(transportId);
    return found == m_transports.end() ? std::set<int>() : found->second.accounts;
}

std::set<std::string> PJSIPTransportManager::calls(int transportId) const {
    auto found = m_transports.find(transportId);
    return found == m_transports.end() ? std::set<std::string>() : found->second.calls;
}

void PJSIPTransportManager::onStateChanged(pjsip_transport* transport, pjsip_transport_state state,
                                           const pjsip_transport_state_info* info) {
    W4_TRACE_ENTRY("transport = " << transport << ", state = " << state);
    // pjsua_transport_close already gave the slot back; pjsua's table is
    // never touched here.
    if (state == PJSIP_TP_STATE_DESTROY)
        W4_LOG_DEBUG("Transport destroyed: " << transport->obj_name << ", type = " << transport->key.type);
}

void onTransportStateChanged(pjsip_transport* transport, pjsip_transport_state state,
                             const pjsip_transport_state_info* info) {
    W4_TRACE_STATIC("transport = " << transport << ", state = " << state
                                   << ", (info ? info->status : -1) = " << (info ? info->status : -1)
                                   << ", transport->key.type = " << transport->key.type);
    // Masking the IPv6 flag makes TLS over IPv6 count as TLS too.
    const bool isTls = (transport->key.type & ~PJSIP_TRANSPORT_IPV6) == PJSIP_TRANSPORT_TLS;
    // The TLS socket details are only traced; nothing below depends on them.
    if (info && isTls && info->ext_info) {
        const pjsip_tls_state_info* tls = static_cast<const pjsip_tls_state_info*>(info->ext_info);
        if (tls->ssl_sock_info) {
            const pj_ssl_sock_info* ssl = tls->ssl_sock_info;
            W4_TRACE_STATIC("ssl_info->established = " << ssl->established << ", ssl_info->proto = " << ssl->proto
                                                       << ", ssl_info->cipher = " << ssl->cipher
                                                       << ", ssl_info->verify_status = " << ssl->verify_status
                                                       << ", ssl_info->last_native_err = " << ssl->last_native_err);
        }
    }
    // Only a disconnect whose status is a certificate verification failure marks accounts.
    if (info && isTls && state == PJSIP_TP_STATE_DISCONNECTED && info->status == PJSIP_TLS_ECERTVERIF) {
        w4sua_lock lock;
        // Accounts are marked only when check_locked reports the lock held; otherwise this report
        // marks none.
        if (lock.check_locked()) {
            pjsua_data* var = pjsua_get_var();
            // Every account slot is scanned, and an account without a registration client is
            // skipped.
            for (unsigned i = 0; i < PJ_ARRAY_SIZE(var->acc); ++i) {
                pjsua_acc& acc = var->acc[i];
                if (!acc.valid || !acc.regc)
                    continue;
                // The account's registration runs over this connection when
                // the connection came from the account's own listener, or
                // when its registration client last used it.
                bool uses = false;
                const int tid = acc.cfg.transport_id;
                // The id is checked against the table's bounds before tpdata is indexed. A
                // transport made by the account's listener factory, or the listener's own
                // transport, counts as used.
                if (tid >= 0 && tid < static_cast<int>(PJ_ARRAY_SIZE(var->tpdata)) && var->tpdata[tid].data.ptr &&
                    (var->tpdata[tid].data.factory == transport->factory || var->tpdata[tid].data.tp == transport))
                    uses = true;
                pjsip_regc_info regc;
                if (!uses && pjsip_regc_get_info(acc.regc, &regc) == PJ_SUCCESS && regc.transport == transport)
                    uses = true;
                if (!uses)
                    continue;
                // user_data is taken as the account's pending-error string; a null one is skipped,
                // and any earlier text is overwritten.
                if (std::string* pending = static_cast<std::string*>(acc.cfg.user_data))
                    *pending = "Certificate verification error";
            }
        }
    }
    // Every report, of any state, reaches the manager.
    Util::Singleton<PJSIPTransportManager>::shared()->onStateChanged(transport, state, info);
}

} // namespace W4
