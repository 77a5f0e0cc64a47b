// The SIP agent's accounts: their transports, their registrations (and the
// registrations kept on their own while their REGISTER is unanswered), and
// a change of the network.
#include "W4CpSipAgent.h"
#include "W4CpSipAgentPrivate.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pjsua-lib/pjsua_internal.h>

#include "W4CpSdkTypes.h"
#include "W4SuaRegCredentials.h"
#include "W4SuaNetworkChange.h"
#include "W4SuaProviderServers.h"
#include "W4Platform.h"
#include "W4SuaRegContact.h"
#include "W4SuaResolver.h"
#include "W4SuaRegistrations.h"
#include "W4SuaTransportError.h"

namespace W4 {
namespace CpSdk {

using namespace Detail;

namespace {

// Why a disabled account's binding may be left at the registrar.
const char* const UnansweredText = "Unable to unregister: the registration is unanswered";

bool isTlsFailure(pj_status_t status) {
    return status >= PJSIP_TLS_ECERTVERIF && status <= PJSIP_TLS_ECERTVERIF + 10;
}

std::string transportParam(pjsip_transport_type_e type) {
    switch (type) {
    case PJSIP_TRANSPORT_TCP: return ";transport=tcp";
    case PJSIP_TRANSPORT_TLS: return ";transport=tls";
    default: return std::string();
    }
}

// Whether a socket of the transport's kind can bind the port on every
// address now, as pjsip's transport would (stream listeners reuse addresses):
// 0 if so, else the system's error. Asks nothing of pjsua and logs nothing.
int portTaken(pjsip_transport_type_e type, unsigned port) {
    // A TLS transport does not listen in this pjproject build: nothing of
    // its port is bound, and another program's listener there takes nothing
    // from it (as on the pjsip engine).
    if (type == PJSIP_TRANSPORT_TLS)
        return 0;
    const bool stream = type == PJSIP_TRANSPORT_TCP;
    const int fd = ::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0; // let the transport find out
    if (stream) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const int error = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

} // namespace

void SipAgent::onRegState(pjsua_acc_id acc, pjsua_reg_info* info) {
    if (!g_agent || !info)
        return;
    RegReport report;
    report.acc = acc;
    // The account's handle as it was when pjsua reported: the slot may be
    // taken by another account before the report is handled.
    report.handle = static_cast<std::uint32_t>(reinterpret_cast<uintptr_t>(pjsua_acc_get_user_data(acc)));
    if (const pjsip_regc_cbparam* param = info->cbparam) {
        // Only the provider's servers ring the phone (W4SuaProviderServers.h), as
        // on the pjsip engine.
        report.grant = w4sua_reg_grant_of(param);
        if (info->renew && report.grant == W4SUA_REG_GRANTED)
            w4sua_provider_set_registrar(acc, param->rdata);
        report.code = param->code;
        report.reason = w4sua_reg_reason(param);
        report.result = param->status;
        report.credentialsRefused = w4sua_reg_credentials_refused(param);
        report.retried = info->renew && w4sua_registrations_retried(acc, param);
    }
    g_agent->queue([report] { g_agent->regState(report); });
}

void SipAgent::onTransportState(pjsip_transport* transport, pjsip_transport_state state,
                                const pjsip_transport_state_info*) {
    if (!g_agent || state != PJSIP_TP_STATE_DISCONNECTED)
        return;
    // pjsua hears of the loss after this: the registrations still name the
    // connection they rode on. pjsua then schedules their renewal over a
    // new one.
    std::vector<pjsua_acc_id> lost;
    PJSUA_LOCK();
    for (unsigned i = 0; i < PJ_ARRAY_SIZE(pjsua_var.acc); ++i) {
        const pjsua_acc& acc = pjsua_var.acc[i];
        pjsip_regc_info info;
        if (acc.valid && acc.regc && pjsip_regc_get_info(acc.regc, &info) == PJ_SUCCESS &&
            info.transport == transport)
            lost.push_back(static_cast<pjsua_acc_id>(i));
    }
    PJSUA_UNLOCK();
    if (!lost.empty())
        g_agent->queue([lost] { g_agent->registrationsLost(lost); });
}

pjsua_transport_id SipAgent::transportFor(pjsip_transport_type_e type, unsigned minPort, unsigned maxPort,
                                          const std::string& caList, std::string* error) {
    // A transport of that type, in the range, with the same trust, is shared.
    pjsua_transport_id ids[PJSIP_MAX_TRANSPORTS];
    unsigned count = PJ_ARRAY_SIZE(ids);
    if (pjsua_enum_transports(ids, &count) == PJ_SUCCESS) {
        for (unsigned i = 0; i < count; ++i) {
            pjsua_transport_info info;
            if (pjsua_transport_get_info(ids[i], &info) != PJ_SUCCESS || info.type != type)
                continue;
            const unsigned port = info.local_name.port;
            if (maxPort != 0 && (port < minPort || port > maxPort))
                continue;
            if (type == PJSIP_TRANSPORT_TLS && !m_caLists.count(std::to_string(ids[i]) + "|" + caList))
                continue;
            return ids[i];
        }
    }
    // None fits: the transports no account uses make room in pjsua's table.
    releaseTransports();
    pjsua_transport_config config;
    pjsua_transport_config_default(&config);
    if (type == PJSIP_TRANSPORT_TLS) {
        config.tls_setting.verify_server = PJ_TRUE;
        config.tls_setting.ca_list_file = str(caList);
        // A connect and handshake that get no answer end after a
        // transaction's timeout (64 times T1), so that the next request
        // makes a new connection rather than queueing behind the stalled
        // one. A connection for a message that has a next address gets the
        // pjproject build's shorter bound (4 s).
        config.tls_setting.timeout.sec = 32;
        config.tls_setting.timeout.msec = 0;
    }
    const unsigned first = maxPort != 0 ? minPort : 0;
    const unsigned last = maxPort != 0 ? maxPort : 0;
    // The thread that answers the SDK scans: ports that are taken are
    // skipped without a transport (and its log lines), and the scan stops
    // after ScanBoundMs, well within the SDK's bound for an answer.
    pj_timestamp started;
    pj_get_timestamp(&started);
    pj_status_t cause = PJ_EINVAL;
    unsigned lastPort = first;
    for (unsigned port = first; port <= last && port <= 65535; ++port) {
        pj_timestamp now;
        pj_get_timestamp(&now);
        if (port != first && pj_elapsed_msec(&started, &now) > ScanBoundMs)
            break;
        lastPort = port;
        if (port != 0) {
            const int taken = portTaken(type, port);
            if (taken != 0) {
                cause = PJ_STATUS_FROM_OS(taken);
                continue;
            }
        }
        config.port = port;
        pjsua_transport_id id = PJSUA_INVALID_ID;
        cause = pjsua_transport_create(type, &config, &id);
        if (cause == PJ_SUCCESS) {
            w4sua_reg_contact_add_listener(id);
            if (type == PJSIP_TRANSPORT_TLS)
                m_caLists.insert(std::to_string(id) + "|" + caList);
            return id;
        }
    }
    if (error)
        *error = w4sua_transport_error(type, first, lastPort, cause);
    return PJSUA_INVALID_ID;
}

void SipAgent::enable(const Wire::Message& m) {
    const std::uint32_t handle = m.number(0);
    const std::string username = m.text(1), domain = m.text(2), password = m.text(3), userAgent = m.text(4);
    const std::uint32_t transport = m.number(5);
    const unsigned minPort = m.number(6), maxPort = m.number(7);
    const std::string proxy = m.text(8), caList = m.text(9);
    const bool keepAlive = m.number(10) != 0;
    const unsigned minRtpPort = m.number(11), maxRtpPort = m.number(12);

    Account& account = m_accounts[handle];
    if (account.active)
        return;
    account.active = true;
    account.registered = false;
    account.disabling = false;
    status(handle, StatusRegistering, 1, 0, "Registering");

    const pjsip_transport_type_e type = transport == TransportTcp   ? PJSIP_TRANSPORT_TCP
                                        : transport == TransportTls ? PJSIP_TRANSPORT_TLS
                                                                    : PJSIP_TRANSPORT_UDP;
    std::string transportError;
    const pjsua_transport_id tp = transportFor(type, minPort, maxPort, caList, &transportError);
    if (tp == PJSUA_INVALID_ID) {
        account.active = false;
        status(handle, StatusUnregistered, 3, 0, transportError);
        return;
    }

    // The User-Agent of the account's requests; pjsua keeps pointing at the text.
    const std::string& agent = *m_userAgents.insert(userAgent).first;
    PJSUA_LOCK();
    pjsua_var.ua_cfg.user_agent = str(agent);
    PJSUA_UNLOCK();

    const std::string id = "sip:" + username + "@" + domain;
    const std::string registrar = "sip:" + domain + transportParam(type);
    std::string proxyUri;
    if (!proxy.empty())
        proxyUri = (proxy.compare(0, 4, "sip:") == 0 ? proxy : "sip:" + proxy) + transportParam(type) + ";lr";

    pjsua_acc_config config;
    pjsua_acc_config_default(&config);
    config.id = str(id);
    config.reg_uri = str(registrar);
    config.reg_timeout = 3600;
    config.unreg_timeout = 4000;
    // A failed registration is reported and the account removed, which
    // ends pjsua's retries. pjsua renews a registration whose connection
    // was lost only while retries are on: the renewal goes over a new
    // connection 1 to 5 s after the loss, and the account reads
    // "registering" meanwhile (registrationsLost).
    config.reg_retry_interval = 300;
    config.reg_first_retry_interval = 3;
    config.reg_retry_random_interval = 2;
    // Registered once, below: a second attempt would find the first busy.
    config.register_on_acc_add = PJ_FALSE;
    config.transport_id = tp;
    config.cred_count = 1;
    config.cred_info[0] = digestCredentials(username, password);
    if (!proxyUri.empty()) {
        config.proxy_cnt = 1;
        config.proxy[0] = str(proxyUri);
    }
    config.ka_interval = keepAlive ? 15 : 0;
    // The account's RTP ports, when it has a range: RTP and RTCP pairs from
    // its first port. Without one the system chooses them: pjsua's default
    // first port would put every call of the host on one pair.
    config.rtp_cfg.port = 0;
    config.rtp_cfg.port_range = 0;
    if (maxRtpPort != 0 && minRtpPort <= maxRtpPort) {
        config.rtp_cfg.port = minRtpPort;
        config.rtp_cfg.port_range = maxRtpPort - minRtpPort + 1;
    }
    // SRTP exactly when the caller's offer asks for it, on any transport:
    // each call then keeps what its first offer chose (W4SuaCallSrtp.h).
    config.use_srtp = PJMEDIA_SRTP_OPTIONAL;
    config.srtp_secure_signaling = 0;

    config.user_data = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
    // Each account binds a Contact of its own: an earlier account of the
    // same user, whose un-REGISTER waits for its REGISTER's late answer,
    // then takes back only its own binding, never this one's.
    const std::string contactParams = ";line=" + std::to_string(handle);
    config.contact_uri_params = str(contactParams);
    // Over TCP and TLS the Contact also names this phone's instance and a
    // registration id, by which a registrar keeps the binding instead: each
    // account takes an id of its own too.
    std::string registrationId;
    w4sua_reg_contact_set_reg_id(&config, handle, &registrationId);
    // The instance is this installation's own, kept in the user's data
    // directory (one of its own beside the service's engine "pjsip", whose
    // registration ids start at 1 too): another machine of the same host
    // name never shares the account's binding, and a restart replaces it.
    std::string instance;
    boost::system::error_code made;
    W4::Platform::makePrivateDirectories(W4::Platform::localProductDirectory(), made);
    w4sua_reg_contact_set_instance(&config, W4::Platform::localProductDirectory().string(), "counterpath",
                                   &instance);

    makeRoomForAccount();
    pjsua_acc_id acc = PJSUA_INVALID_ID;
    const pj_status_t added = pjsua_acc_add(&config, PJ_FALSE, &acc);
    if (added != PJ_SUCCESS) {
        account.active = false;
        char reason[PJ_ERR_MSG_SIZE];
        pj_strerror(added, reason, sizeof reason);
        status(handle, StatusUnregistered, 3, 0, reason);
        return;
    }
    account.id = acc;
    // A failure to send is reported through the registration callback; one
    // to make the REGISTER at all (a user name too long for pjsip's
    // buffers) is reported here, as the account's end.
    const pj_status_t registering = pjsua_acc_set_registration(acc, PJ_TRUE);
    if (registering != PJ_SUCCESS) {
        removeAccount(account);
        char reason[PJ_ERR_MSG_SIZE];
        pj_strerror(registering, reason, sizeof reason);
        status(handle, StatusUnregistered, 3, 0, reason);
    }
}

void SipAgent::registrationsLost(const std::vector<pjsua_acc_id>& accounts) {
    for (auto& entry : m_accounts) {
        Account& account = entry.second;
        if (!account.registered || account.disabling ||
            std::find(accounts.begin(), accounts.end(), account.id) == accounts.end())
            continue;
        account.registered = false;
        status(entry.first, StatusRegistering, 1, 0, "Connection lost");
    }
}

void SipAgent::releaseTransports() {
    std::set<pjsua_transport_id> used;
    for (const auto& entry : m_accounts) {
        pjsua_acc_config config;
        pj_pool_t* pool = nullptr;
        if (entry.second.id == PJSUA_INVALID_ID || !pjsua_acc_is_valid(entry.second.id))
            continue;
        pool = pjsua_pool_create("w4acccfg", 512, 512);
        if (pool && pjsua_acc_get_config(entry.second.id, pool, &config) == PJ_SUCCESS)
            used.insert(config.transport_id);
        else
            used.insert(PJSUA_INVALID_ID); // unknown: keep them all
        if (pool)
            pj_pool_release(pool);
    }
    // A registration kept on its own still sends over its transport.
    for (const pjsua_transport_id transport : w4sua_registrations_transports())
        used.insert(transport);
    if (used.count(PJSUA_INVALID_ID))
        return;
    pjsua_transport_id ids[PJSIP_MAX_TRANSPORTS];
    unsigned count = PJ_ARRAY_SIZE(ids);
    if (pjsua_enum_transports(ids, &count) != PJ_SUCCESS)
        return;
    for (unsigned i = 0; i < count; ++i) {
        if (used.count(ids[i]))
            continue;
        // Forced: a connection-oriented transport may still be referenced by
        // a transaction of a removed account, which ends with it.
        if (pjsua_transport_close(ids[i], PJ_FALSE) == PJ_SUCCESS) {
            for (auto at = m_caLists.begin(); at != m_caLists.end();)
                at = at->compare(0, std::to_string(ids[i]).size() + 1, std::to_string(ids[i]) + "|") == 0
                         ? m_caLists.erase(at)
                         : std::next(at);
        }
    }
}

void SipAgent::removeAccount(Account& account) {
    if (account.id != PJSUA_INVALID_ID && pjsua_acc_is_valid(account.id)) {
        // An un-REGISTER it still needs is awaited on its own (tendKept).
        pj_time_val deadline;
        pj_gettickcount(&deadline);
        deadline.sec += W4SUA_REGISTER_ANSWER_WAIT_SEC;
        w4sua_kept_changes changes;
        w4sua_registrations_delete_account(account.id, deadline, nullptr, &changes);
        reportKept(changes);
    }
    w4sua_provider_forget(account.id);
    account.id = PJSUA_INVALID_ID;
    account.active = false;
    account.registered = false;
    account.disabling = false;
}

void SipAgent::regState(const RegReport& r) {
    const std::uint32_t handle = r.handle;
    auto found = m_accounts.find(handle);
    if (found == m_accounts.end() || found->second.id != r.acc || r.acc == PJSUA_INVALID_ID)
        return;
    Account& account = found->second;
    const int code = r.code;
    const std::string& reason = r.reason;
    const pj_status_t result = r.result;
    if (account.disabling && account.awaitingRegister) {
        // The REGISTER that was unanswered when the account was disabled:
        // a binding it made is taken back.
        account.awaitingRegister = false;
        if (r.grant != W4SUA_REG_GRANTED) {
            endDisabling(handle, 0, "Unregistered");
            return;
        }
        const pj_status_t unregistering = pjsua_acc_set_registration(account.id, PJ_FALSE);
        if (unregistering != PJ_SUCCESS) {
            char buffer[PJ_ERR_MSG_SIZE];
            pj_strerror(unregistering, buffer, sizeof buffer);
            endDisabling(handle, 0, std::string("Unable to unregister: ") + buffer);
        }
        return;
    }
    if (account.disabling) {
        // The answer to the un-REGISTER, whatever it is, ends the registration.
        endDisabling(handle, code > 0 ? static_cast<std::uint32_t>(code) : 0,
                     code / 100 == 2 ? "Unregistered" : reason);
        return;
    }
    // A REGISTER given up for a second change of the network, which pjsua
    // sends again by itself: still registering (W4SuaRegistrations.h).
    if (r.retried) {
        account.registered = false;
        status(handle, StatusRegistering, 1, 0, "Registering");
        return;
    }
    // Both engines read the answer alike (W4SuaRegGrant.h).
    if (r.grant == W4SUA_REG_GRANTED) {
        account.registered = true;
        status(handle, StatusRegistered, 2, static_cast<std::uint32_t>(code), reason);
        return;
    }
    // A failure ends the registration; the SDK's user disables the account.
    // removeAccount deletes it from pjsua, which un-REGISTERs the binding
    // pjsua kept for a 2xx other than 200 (a refusal, W4SuaRegGrant.h).
    if (r.grant == W4SUA_REG_NO_TIME) {
        // A 200 that grants no time (Expires 0) leaves no binding.
        removeAccount(account);
        status(handle, StatusUnregistered, 2, static_cast<std::uint32_t>(code), "Registration granted no time");
        return;
    }
    if (isTlsFailure(result) || reason.find("PJSIP_TLS_ECERT") != std::string::npos) {
        removeAccount(account);
        status(handle, StatusWaitingToRetry, 3, static_cast<std::uint32_t>(code), "Certificate validation failure");
        return;
    }
    removeAccount(account);
    // No answer, or none in time: the SDK's "waiting to retry" with 408. An
    // answer (a 2xx other than 200 too) is a refusal with its reason.
    if (code == 408 || code < 200) {
        std::string why = reason;
        if (why.empty()) {
            char buffer[PJ_ERR_MSG_SIZE];
            pj_strerror(result, buffer, sizeof buffer);
            why = buffer;
        }
        status(handle, StatusWaitingToRetry, 3, code > 0 ? static_cast<std::uint32_t>(code) : 408, why);
        return;
    }
    status(handle, StatusUnregistered, r.credentialsRefused ? 4 : 2, static_cast<std::uint32_t>(code), reason);
}

void SipAgent::disable(std::uint32_t handle, bool) {
    auto found = m_accounts.find(handle);
    if (found == m_accounts.end() || found->second.disabling)
        return;
    if (!found->second.active) {
        // Its registration ended already (it failed): it stays ended.
        status(handle, StatusUnregistered, 1, 0, "Unregistered");
        return;
    }
    Account& account = found->second;
    if (account.id != PJSUA_INVALID_ID && registrationPending(account.id)) {
        // An un-REGISTER now would find the REGISTER busy, and the
        // REGISTER's answer would leave the binding: the answer comes first.
        account.disabling = true;
        account.awaitingRegister = true;
        pj_gettickcount(&account.deadline);
        account.deadline.sec += W4SUA_REGISTER_ANSWER_WAIT_SEC;
        status(handle, StatusUnregistering, 1, 0, "Unregistering");
        return;
    }
    if (account.registered && account.id != PJSUA_INVALID_ID) {
        account.disabling = true;
        status(handle, StatusUnregistering, 1, 0, "Unregistering");
        if (pjsua_acc_set_registration(account.id, PJ_FALSE) == PJ_SUCCESS)
            return;
    }
    // Nothing to take back at the registrar.
    removeAccount(account);
    status(handle, StatusUnregistered, 1, 0, "Unregistered");
}

bool SipAgent::registrationPending(pjsua_acc_id acc) {
    return w4sua_registrations_busy(acc);
}

void SipAgent::endOverdueDisabling() {
    pj_time_val now;
    pj_gettickcount(&now);
    std::vector<std::uint32_t> overdue;
    for (const auto& entry : m_accounts)
        if (entry.second.awaitingRegister && !PJ_TIME_VAL_LT(now, entry.second.deadline))
            overdue.push_back(entry.first);
    for (std::uint32_t handle : overdue)
        endDisabling(handle, 408, UnansweredText);
}

void SipAgent::makeRoomForAccount() {
    std::vector<w4sua_waiting_account> waiting;
    for (const auto& entry : m_accounts)
        if (entry.second.awaitingRegister && entry.second.id != PJSUA_INVALID_ID)
            waiting.push_back(w4sua_waiting_account{entry.second.id, entry.second.deadline});
    w4sua_kept_changes changes;
    w4sua_registrations_make_room(
        waiting,
        [this](pjsua_acc_id acc, bool kept) {
            for (const auto& entry : m_accounts) {
                if (entry.second.id != acc || !entry.second.awaitingRegister)
                    continue;
                if (kept)
                    endDisabling(entry.first, 0, "Unregistered");
                else
                    endDisabling(entry.first, 408, UnansweredText);
                return;
            }
        },
        &changes);
    reportKept(changes);
}

void SipAgent::tendKept() {
    w4sua_kept_changes changes;
    w4sua_registrations_tend(false, &changes);
    reportKept(changes);
}

void SipAgent::reportKept(const w4sua_kept_changes& changes) {
    for (const std::string& warning : changes.warnings)
        report(Wire::Message("log").add(static_cast<std::uint32_t>(LogWarning)).add(std::string("SIP")).add(warning));
}

void SipAgent::endDisabling(std::uint32_t handle, std::uint32_t code, const std::string& text) {
    auto found = m_accounts.find(handle);
    if (found == m_accounts.end())
        return;
    const bool destroyed = found->second.destroyed;
    found->second.awaitingRegister = false;
    removeAccount(found->second);
    status(handle, StatusUnregistered, 1, code, text);
    if (destroyed)
        m_accounts.erase(found);
}

void SipAgent::destroy(std::uint32_t handle) {
    auto found = m_accounts.find(handle);
    if (found == m_accounts.end())
        return;
    if (found->second.disabling) {
        found->second.destroyed = true; // removed when the registrar has answered
        return;
    }
    removeAccount(found->second);
    m_accounts.erase(found);
}

void SipAgent::handleNetworkChange() {
    // pjsua registers every account again with its new Contact and moves the
    // calls with re-INVITEs; the listeners stay as they are.
    report(Wire::Message("log").add(static_cast<std::uint32_t>(LogInfo)).add(std::string("SIP"))
               .add(std::string("the network changed; registering again")));
    w4sua_network_change_handle();
}

} // namespace CpSdk
} // namespace W4
