#include "W4CpSipAgent.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pjsua-lib/pjsua_internal.h>

#include "W4AudioSystem.h"
#include "W4CpSdkTypes.h"
#include "W4LogMask.h"
#include "W4SuaResolver.h"
#include "W4SuaAdvanceSoundPort.h"
#include "W4SuaOfferCheck.h"
#include "W4SuaTransportError.h"
#include "W4SuaAudioDevExt.h"
#include "W4SuaCallControl.h"
#include "W4SuaCredentials.h"
#include "W4SuaMaxCalls.h"
#include "W4SuaAdmissionRule.h"
#include "W4SuaRegId.h"
#include "W4SuaFlowRemoval.h"
#include "W4SuaContactMove.h"
#include "W4SuaNetworkChange.h"
#include "W4SuaShutdown.h"

namespace W4 {
namespace CpSdk {

namespace {

SipAgent* g_agent = nullptr;

// Why a disabled account's binding may be left at the registrar.
const char* const UnansweredText = "Unable to unregister: the registration is unanswered";

// The echo canceller's tail while it is on, as the pjsip engine's.
constexpr unsigned EchoTailMs = 200;

// The helper's call slots.
constexpr unsigned MaxCalls = 4;

std::string text(const pj_str_t& s) {
    return s.slen > 0 ? std::string(s.ptr, static_cast<size_t>(s.slen)) : std::string();
}

pj_str_t str(const std::string& s) {
    return pj_str(const_cast<char*>(s.c_str()));
}

// Digest credentials that answer any realm; they point into the two texts.
pjsip_cred_info digestCredentials(const std::string& username, const std::string& password) {
    pjsip_cred_info credentials;
    pj_bzero(&credentials, sizeof credentials);
    credentials.realm = pj_str(const_cast<char*>("*"));
    credentials.scheme = pj_str(const_cast<char*>("digest"));
    credentials.username = str(username);
    credentials.data_type = PJSIP_CRED_DATA_PLAIN_PASSWD;
    credentials.data = str(password);
    return credentials;
}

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

// A call-quality PUBLISH on its way, with the account's credentials for one
// answer to a challenge. Owned by the transaction's callback.
struct PublishAttempt {
    std::string username;
    std::string password;
    bool retried = false;
};

// The attempts whose transactions may still call back. A transaction whose
// sending fails may or may not have called back already; whoever takes the
// attempt out of here deletes it.
std::mutex g_attemptsMutex;
std::set<PublishAttempt*> g_attempts;

std::unique_ptr<PublishAttempt> takeAttempt(PublishAttempt* attempt) {
    std::lock_guard<std::mutex> lock(g_attemptsMutex);
    return std::unique_ptr<PublishAttempt>(g_attempts.erase(attempt) ? attempt : nullptr);
}

void onPublishAnswer(void* token, pjsip_event* event);

// Sends the request; the attempt goes with it.
void sendPublish(pjsip_tx_data* request, std::unique_ptr<PublishAttempt> attempt) {
    PublishAttempt* sent = attempt.release();
    {
        std::lock_guard<std::mutex> lock(g_attemptsMutex);
        g_attempts.insert(sent);
    }
    if (pjsip_endpt_send_request(pjsua_get_pjsip_endpt(), request, -1, sent, &onPublishAnswer) != PJ_SUCCESS)
        takeAttempt(sent);
}

void onPublishAnswer(void* token, pjsip_event* event) {
    std::unique_ptr<PublishAttempt> attempt = takeAttempt(static_cast<PublishAttempt*>(token));
    if (!attempt || event->type != PJSIP_EVENT_TSX_STATE || event->body.tsx_state.type != PJSIP_EVENT_RX_MSG)
        return;
    pjsip_transaction* tsx = event->body.tsx_state.tsx;
    if ((tsx->status_code != 401 && tsx->status_code != 407) || attempt->retried)
        return;
    // Once with the account's credentials, as its other requests are.
    pjsip_endpoint* endpoint = pjsua_get_pjsip_endpt();
    pj_pool_t* pool = pjsua_pool_create("w4publish", 512, 512);
    if (!pool)
        return;
    const pjsip_cred_info credentials = digestCredentials(attempt->username, attempt->password);
    pjsip_auth_clt_sess session;
    pjsip_tx_data* retry = nullptr;
    if (pjsip_auth_clt_init(&session, endpoint, pool, 0) == PJ_SUCCESS &&
        pjsip_auth_clt_set_credentials(&session, 1, &credentials) == PJ_SUCCESS &&
        pjsip_auth_clt_reinit_req(&session, event->body.tsx_state.src.rdata, tsx->last_tx, &retry) == PJ_SUCCESS) {
        attempt->retried = true;
        sendPublish(retry, std::move(attempt));
    }
    pjsip_auth_clt_deinit(&session);
    pj_pool_release(pool);
}

} // namespace

SipAgent::SipAgent(int fd) : m_fd(fd) {
    g_agent = this;
}

void SipAgent::report(const Wire::Message& message) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    Wire::send(m_fd, message);
}

void SipAgent::onLog(int level, const char* data, int len) {
    if (!g_agent || len <= 0)
        return;
    std::string line(data, static_cast<size_t>(len));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    // The lines carry whole SIP messages: their secrets never leave the helper.
    LogMask::apply(line);
    // pjlib's levels: 0 and 1 errors, 2 warnings, 3 information, above that
    // detail; a level below 0 is taken as an error, never cast as it is.
    const LogLevel mapped = level <= 1 ? LogError : level == 2 ? LogWarning : level == 3 ? LogInfo : LogDebug;
    // Lines of the media stack go to its own subsystem, whose filter drops
    // its noise; the line starts with the sender's name.
    static const char* const media[] = {"pjsua_media", "pjsua_aud", "conference", "stream", "sound_port",
                                        "snd", "master_port", "rtcp", "jbuf", "transport_srtp", "srtp",
                                        "transport_udp", "codec", "ec", "resample", "wsola", "w4sua", "splitcomb"};
    const std::string sender = line.substr(line.find_first_not_of(' ') == std::string::npos ? 0 : line.find_first_not_of(' '));
    std::string subsystem = "SIP";
    for (const char* prefix : media)
        if (sender.compare(0, std::strlen(prefix), prefix) == 0)
            subsystem = "MEDIA_STACK";
    g_agent->report(Wire::Message("log").add(static_cast<std::uint32_t>(mapped)).add(subsystem).add(line));
}

void SipAgent::queue(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.push_back(std::move(work));
}

void SipAgent::handleQueued() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_queue.empty())
                return;
            work = std::move(m_queue.front());
            m_queue.pop_front();
        }
        work();
    }
}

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
        if (info->renew && param->code / 100 == 2 && param->expiration > 0)
            w4sua_provider_set_registrar(acc, param->rdata);
        report.code = param->code;
        report.reason = text(param->reason);
        report.result = param->status;
        report.expiration = param->expiration;
        report.credentialsRefused = w4sua_refuses_credentials(param);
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

bool SipAgent::start() {
    if (pjsua_create() != PJ_SUCCESS)
        return false;
    pjsua_config config;
    pjsua_config_default(&config);
    config.max_calls = w4sua_max_calls(MaxCalls);
    config.stun_ignore_failure = PJ_TRUE;
    config.require_100rel = PJSUA_100REL_NOT_USED;
    config.use_srtp = PJMEDIA_SRTP_OPTIONAL;
    config.srtp_secure_signaling = 0;
    config.cb.on_reg_state2 = &SipAgent::onRegState;
    config.cb.on_transport_state = &SipAgent::onTransportState;
    config.cb.on_incoming_call = &SipAgent::onIncomingCall;
    config.cb.on_call_state = &SipAgent::onCallState;
    config.cb.on_call_media_state = &SipAgent::onCallMediaState;
    config.cb.on_call_rx_offer = &SipAgent::onCallRxOffer;
    config.cb.on_call_transfer_request2 = &SipAgent::onTransferRequest;
    config.cb.on_call_replace_request2 = &SipAgent::onReplaceRequest;
    config.cb.on_call_redirected = &SipAgent::onRedirected;
    config.cb.on_incoming_subscribe = &SipAgent::onIncomingSubscribe;
    // pjsua's module for message-summary NOTIFYs that no subscription asked
    // for would answer them 200.
    config.enable_unsolicited_mwi = PJ_FALSE;
    // No worker thread: the main loop polls pjsua (run()).
    config.thread_cnt = 0;

    pjsua_logging_config logging;
    pjsua_logging_config_default(&logging);
    logging.level = 4;
    logging.console_level = 4; // the level up to which lines reach the callback
    logging.decor = PJ_LOG_HAS_SENDER | PJ_LOG_HAS_SPACE;
    logging.cb = &SipAgent::onLog;

    pjsua_media_config media;
    pjsua_media_config_default(&media);
    media.snd_clock_rate = 16000;
    media.audio_frame_ptime = 20;
    media.ptime = 20;
    media.snd_auto_close_time = -1;
    // RTP shares the SIP sockets' ioqueue, which the main loop polls.
    media.has_ioqueue = PJ_FALSE;
    media.thread_cnt = 0;
    m_echoTailMs = media.ec_tail_len;

    w4sua_aud_dev_ext_init();
    if (pjsua_init(&config, &logging, &media) != PJ_SUCCESS)
        return false;
    // pjsua has no nameserver, so pjsip would look host names (registrars,
    // proxies, call-quality report targets) up on this thread, for as long
    // as the system's resolver takes; they are looked up on threads of their
    // own instead, and this thread goes on answering the SDK.
    if (W4::SuaResolver::install(pjsua_get_pjsip_endpt()) != PJ_SUCCESS)
        return false;
    // Ahead of pjsua's modules: a Replaces INVITE and a NOTIFY outside any
    // dialog are refused whatever pjsua would make of them.
    if (w4sua_admission_rule_register(pjsua_get_pjsip_endpt()) != PJ_SUCCESS)
        return false;
    // A REGISTER that binds the account's new Contact removes the old one by
    // its URI, never by the flow both share.
    if (w4sua_flow_removal_register(pjsua_get_pjsip_endpt()) != PJ_SUCCESS)
        return false;
    // A REGISTER names the connection it leaves over, also once the
    // registrar's name moved to another address.
    if (w4sua_contact_move_register(pjsua_get_pjsip_endpt()) != PJ_SUCCESS)
        return false;
    // Nothing drives the conference bridge until a call has audio (updateSound).
    pjsua_set_no_snd_dev();
    return pjsua_start() == PJ_SUCCESS;
}

void SipAgent::onSocketRead(pj_ioqueue_key_t* key, pj_ioqueue_op_key_t*, pj_ssize_t bytes) {
    SipAgent* agent = static_cast<SipAgent*>(pj_ioqueue_get_user_data(key));
    agent->m_readPending = false;
    Wire::Message message;
    if (bytes <= 0)
        agent->m_socketEnded = true;
    else if (message.decode(agent->m_buffer.data(), static_cast<size_t>(bytes)))
        agent->m_inbox.push_back(std::move(message));
}

bool SipAgent::readMessages() {
    while (!m_readPending && !m_socketEnded) {
        pj_ssize_t length = static_cast<pj_ssize_t>(m_buffer.size());
        pj_ioqueue_op_key_init(&m_readOp, sizeof m_readOp);
        const pj_status_t status =
            pj_ioqueue_recv(m_key, &m_readOp, m_buffer.data(), &length, PJ_IOQUEUE_ALWAYS_ASYNC);
        if (status == PJ_EPENDING) {
            m_readPending = true;
            break;
        }
        Wire::Message message;
        if (status != PJ_SUCCESS || length <= 0)
            m_socketEnded = true;
        else if (message.decode(m_buffer.data(), static_cast<size_t>(length)))
            m_inbox.push_back(std::move(message));
    }
    return !m_socketEnded;
}

void SipAgent::run(const volatile std::sig_atomic_t* stop) {
    // The SDK's messages come through pjsua's ioqueue, which wakes for them.
    // Reads are only ever started asynchronously, so the socket can stay
    // blocking for report(), whatever the ioqueue made of it.
    m_pool = pjsua_pool_create("w4sdksocket", 512, 512);
    const int readFd = ::dup(m_fd);
    pj_ioqueue_callback callbacks;
    pj_bzero(&callbacks, sizeof callbacks);
    callbacks.on_read_complete = &SipAgent::onSocketRead;
    if (!m_pool || readFd < 0 ||
        pj_ioqueue_register_sock(m_pool, pjsip_endpt_get_ioqueue(pjsua_get_pjsip_endpt()), readFd, this, &callbacks,
                                 &m_key) != PJ_SUCCESS) {
        if (readFd >= 0)
            ::close(readFd);
        return;
    }
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK);
    while (!*stop) {
        handleQueued();
        if (!readMessages() && m_inbox.empty())
            break;
        while (!m_inbox.empty()) {
            const Wire::Message message = std::move(m_inbox.front());
            m_inbox.pop_front();
            if (!handle(message))
                return;
            handleQueued();
        }
        if (m_socketEnded)
            break;
        tick();
        endOverdueDisabling();
        tendKept(false);
        // The longest pjsua waits when nothing comes. While a call is up its
        // media threads may schedule timers, which do not wake a wait that has
        // begun: then 50 ms, well within SIP's 500 ms T1; else 500 ms, which
        // only bounds how late SIGTERM is seen (a signal also ends the wait).
        pjsua_handle_events(m_calls.empty() ? 500 : 50);
    }
}

void SipAgent::shutdown() {
    handleQueued();
    if (m_key) {
        pj_ioqueue_unregister(m_key); // closes the duplicate
        m_key = nullptr;
    }
    // The registrations kept on their own are taken back once answered,
    // within a short part of the phone's end (W4SuaShutdown.h); pjsua's
    // accounts are then un-REGISTERed, each once its REGISTER (if one is
    // on its way) is answered, within the rest of it.
    pj_time_val start;
    pj_gettickcount(&start);
    pj_time_val deadline = start;
    deadline.msec += W4SUA_SHUTDOWN_REGISTER_WAIT_MS;
    pj_time_val_normalize(&deadline);
    for (;;) {
        tendKept(true);
        pj_time_val now;
        pj_gettickcount(&now);
        if (m_kept.empty() || !PJ_TIME_VAL_LT(now, deadline))
            break;
        pjsua_handle_events(20);
    }
    for (KeptRegistration& kept : m_kept)
        release(kept);
    m_kept.clear();
    m_accounts.clear();
    w4sua_shutdown(start);
}

bool SipAgent::handle(const Wire::Message& m) {
    const std::string& name = m.name();
    if (name == "quit")
        return false;
    if (name == Wire::Ping) {
        // The SDK's liveness check.
        report(Wire::Message(Wire::Pong).add(m.text(0)));
        return true;
    }
    if (name == "enable")
        enable(m);
    else if (name == "disable")
        disable(m.number(0), m.flag(1));
    else if (name == "destroy")
        destroy(m.number(0));
    else if (name == "accept")
        accept(m.number(0));
    else if (name == "reject")
        reject(m.number(0), m.number(1));
    else if (name == "end")
        end(m.number(0));
    else if (name == "dtmf")
        dtmf(m.number(0), m.number(1));
    else if (name == "ringing")
        ringing(m.number(0));
    else if (name == "device") {
        (m.flag(0) ? m_captureDevice : m_playbackDevice) = m.text(1);
        if (m_soundOpen)
            openDevices();
        else
            applyDeviceControls();
    } else if (name == "mute" || name == "volume") {
        (name == "mute" ? m_muted : m_volume)[m.flag(0) ? 1 : 0] =
            name == "mute" ? (m.flag(1) ? 1 : 0) : static_cast<int>(m.number(1));
        applyDeviceControls();
    } else if (name == "reporter")
        m_reporters[m.number(0)] = Reporter{m.number(1), m.number(2) ? m.number(2) : 1u, m.text(3)};
    else if (name == "codecs")
        codecs(m);
    else if (name == "reporter-stop")
        m_reporters.erase(m.number(0));
    else if (name == "vad")
        silenceSuppression(m.flag(0));
    else if (name == "echo")
        echoCancellation(m.flag(0));
    else if (name == "network-change")
        handleNetworkChange();
    return true;
}

void SipAgent::status(std::uint32_t handle, std::uint32_t value, std::uint32_t reason, std::uint32_t code,
                      const std::string& statusText) {
    report(Wire::Message("status").add(handle).add(value).add(reason).add(code).add(statusText));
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
            W4::SuaResolver::addListener(id);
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
    w4sua_acc_set_reg_id(&config, handle, &registrationId);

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
    // A failure to send is reported through the registration callback.
    pjsua_acc_set_registration(acc, PJ_TRUE);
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

void SipAgent::silenceSuppression(bool on) {
    // Streams take it when they are made.
    PJSUA_LOCK();
    pjsua_var.media_cfg.no_vad = on ? PJ_FALSE : PJ_TRUE;
    PJSUA_UNLOCK();
}

void SipAgent::echoCancellation(bool on) {
    m_echoTailMs = on ? EchoTailMs : 0;
    // A sound port opened later takes it from here; the open one changes now.
    PJSUA_LOCK();
    pjsua_var.media_cfg.ec_tail_len = m_echoTailMs;
    PJSUA_UNLOCK();
    if (m_soundOpen)
        w4sua_advance_audio_set_ec(m_echoTailMs, 0);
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
    for (const KeptRegistration& kept : m_kept)
        used.insert(kept.transport);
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

void SipAgent::codecs(const Wire::Message& m) {
    // The SDK's enabled codecs by name, highest priority first (the list's
    // order among equals); pjsua's codecs take priorities in that order, and
    // codecs the SDK does not list, has disabled or gave priority 0 are not
    // used, as pjmedia does with its own priority 0.
    struct Entry {
        std::string name;
        std::int32_t priority;
    };
    std::vector<Entry> enabled;
    for (size_t i = 0; i + 2 < m.size(); i += 3)
        if (m.flag(i + 1) && m.integer(i + 2) != 0)
            enabled.push_back(Entry{m.text(i), m.integer(i + 2)});
    std::stable_sort(enabled.begin(), enabled.end(),
                     [](const Entry& a, const Entry& b) { return a.priority > b.priority; });

    pjsua_codec_info infos[64];
    unsigned count = PJ_ARRAY_SIZE(infos);
    if (pjsua_enum_codecs(infos, &count) != PJ_SUCCESS)
        return;
    std::string order;
    for (unsigned i = 0; i < count; ++i) {
        const std::string id = text(infos[i].codec_id);
        const std::string name = id.substr(0, id.find('/'));
        unsigned rank = 0;
        while (rank < enabled.size() && pj_ansi_stricmp(enabled[rank].name.c_str(), name.c_str()) != 0)
            ++rank;
        // pjmedia keeps its highest priority for itself.
        const pj_uint8_t priority =
            rank < enabled.size() ? static_cast<pj_uint8_t>(PJMEDIA_CODEC_PRIO_HIGHEST - 1 - rank) : 0;
        pj_str_t codec = str(id);
        pjsua_codec_set_priority(&codec, priority);
        order += (order.empty() ? "" : ", ") + id + "=" + std::to_string(priority);
    }
    report(Wire::Message("log").add(static_cast<std::uint32_t>(LogInfo)).add(std::string("MEDIA_STACK"))
               .add("codec priorities: " + order));
}

void SipAgent::removeAccount(Account& account) {
    if (account.id != PJSUA_INVALID_ID && pjsua_acc_is_valid(account.id))
        pjsua_acc_del(account.id);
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
        if (result != PJ_SUCCESS || code / 100 != 2 || r.expiration == 0) {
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
    if (result == PJ_SUCCESS && code / 100 == 2 && r.expiration > 0) {
        account.registered = true;
        status(handle, StatusRegistered, 2, static_cast<std::uint32_t>(code), reason);
        return;
    }
    // A failure ends the registration; the SDK's user disables the account.
    if (result == PJ_SUCCESS && code / 100 == 2) {
        // A 2xx that grants no time (Expires 0) leaves no binding.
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
    // No answer, or none in time: the SDK's "waiting to retry" with 408.
    if (code == 408 || code < 300) {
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
        account.deadline.sec += PendingRegisterBoundSec;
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
    return w4sua_registration_busy(acc);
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
    while (pjsua_acc_get_count() >= PJSUA_MAX_ACC) {
        auto oldest = m_accounts.end();
        for (auto at = m_accounts.begin(); at != m_accounts.end(); ++at)
            if (at->second.awaitingRegister &&
                (oldest == m_accounts.end() || PJ_TIME_VAL_LT(at->second.deadline, oldest->second.deadline)))
                oldest = at;
        if (oldest == m_accounts.end())
            return;
        if (keep(oldest->second))
            endDisabling(oldest->first, 0, "Unregistered");
        else
            endDisabling(oldest->first, 408, UnansweredText);
    }
}

bool SipAgent::keep(const Account& account) {
    if (account.id == PJSUA_INVALID_ID)
        return false;
    pjsip_regc* regc = nullptr;
    pjsua_transport_id transport = PJSUA_INVALID_ID;
    PJSUA_LOCK();
    pjsua_acc& acc = pjsua_var.acc[account.id];
    if (acc.valid && acc.regc) {
        regc = acc.regc;
        transport = acc.cfg.transport_id;
        // The answer comes here; pjsua ignores what a registration client
        // it no longer holds reports, and deleting the account leaves it.
        pjsip_regc_set_reg_tsx_cb(regc, &SipAgent::onKeptAnswer);
        acc.regc = nullptr;
    }
    PJSUA_UNLOCK();
    if (!regc)
        return false;
    if (m_kept.size() >= MaxKept) {
        release(m_kept.front());
        m_kept.erase(m_kept.begin());
        report(Wire::Message("log").add(static_cast<std::uint32_t>(LogWarning)).add(std::string("SIP"))
                   .add(std::string("too many unanswered REGISTERs: the registrar may keep the oldest one's binding")));
    }
    KeptRegistration kept;
    kept.regc = regc;
    kept.deadline = account.deadline;
    kept.transport = transport;
    pjsip_regc_info info;
    if (pjsip_regc_get_info(regc, &info) == PJ_SUCCESS && !info.is_busy)
        kept.code = PJSIP_SC_OK; // answered before pjsua said how: taken back to be sure
    m_kept.push_back(kept);
    return true;
}

void SipAgent::onKeptAnswer(pjsip_regc_tsx_cb_param* param) {
    if (!g_agent || !param)
        return;
    pjsip_regc* regc = param->cbparam.regc;
    const int code = param->cbparam.code;
    g_agent->queue([regc, code] {
        for (KeptRegistration& kept : g_agent->m_kept)
            if (kept.regc == regc && !kept.unregistering)
                kept.code = code;
    });
}

void SipAgent::tendKept(bool quitting) {
    pj_time_val now;
    pj_gettickcount(&now);
    for (auto at = m_kept.begin(); at != m_kept.end();) {
        KeptRegistration& kept = *at;
        pjsip_regc_info info;
        const bool busy = pjsip_regc_get_info(kept.regc, &info) == PJ_SUCCESS && info.is_busy;
        // While busy the REGISTER (or its retry with credentials), or the
        // un-REGISTER, is on its way. Idle with no answer known, the
        // answer's report is still queued; on quitting none is awaited.
        const bool waiting = busy || (!kept.unregistering && kept.code == 0 && !quitting);
        if (waiting) {
            if (PJ_TIME_VAL_LT(now, kept.deadline)) {
                ++at;
                continue;
            }
            if (!kept.unregistering)
                report(Wire::Message("log").add(static_cast<std::uint32_t>(LogWarning)).add(std::string("SIP"))
                           .add(std::string(UnansweredText) + "; the registrar may keep its binding"));
        } else if (!kept.unregistering && (quitting || kept.code / 100 == 2)) {
            // The answer made a binding: it is taken back.
            pjsip_tx_data* request = nullptr;
            if (pjsip_regc_unregister(kept.regc, &request) == PJ_SUCCESS &&
                pjsip_regc_send(kept.regc, request) == PJ_SUCCESS) {
                kept.unregistering = true;
                ++at;
                continue;
            }
        }
        release(kept);
        at = m_kept.erase(at);
    }
}

void SipAgent::release(KeptRegistration& kept) {
    if (kept.regc)
        pjsip_regc_destroy(kept.regc);
    kept.regc = nullptr;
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

// ---------------------------------------------------------------- calls

namespace {

// Whether an SDP offer asks for encrypted audio (SDES keys or a secure profile).
bool offersSrtp(const pjmedia_sdp_session* sdp) {
    if (!sdp)
        return false;
    for (unsigned i = 0; i < sdp->media_count; ++i) {
        const pjmedia_sdp_media* media = sdp->media[i];
        if (text(media->desc.media) != "audio" || media->desc.port == 0)
            continue;
        if (text(media->desc.transport).find("SAVP") != std::string::npos)
            return true;
        for (unsigned a = 0; a < media->attr_count; ++a)
            if (text(media->attr[a]->name) == "crypto")
                return true;
    }
    return false;
}

std::string uriText(const pjsip_uri* uri) {
    char buffer[512];
    const int n = pjsip_uri_print(PJSIP_URI_IN_FROMTO_HDR, pjsip_uri_get_uri(uri), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

} // namespace

void SipAgent::onIncomingCall(pjsua_acc_id acc, pjsua_call_id call, pjsip_rx_data* rdata) {
    if (!g_agent)
        return;
    IncomingReport report;
    report.call = call;
    // The conversation's number names the call from now on, before anything
    // can ask for it: pjsua has cleared the user data of the call's id, which
    // an earlier call may have carried.
    do
        report.conversation = g_agent->m_nextConversation++;
    while (report.conversation == 0);
    pjsua_call_set_user_data(call, userData(report.conversation));
    report.acc = acc;
    report.handle = static_cast<std::uint32_t>(reinterpret_cast<uintptr_t>(pjsua_acc_get_user_data(acc)));
    report.to = uriText(rdata->msg_info.to->uri);
    report.from = uriText(rdata->msg_info.from->uri);
    const pjsip_rdata_sdp_info* sdp = pjsip_rdata_get_sdp_info(rdata);
    report.secure = sdp && sdp->sdp ? offersSrtp(sdp->sdp) : false;
    g_agent->queue([report] { g_agent->incoming(report); });
}

void SipAgent::onCallState(pjsua_call_id call, pjsip_event* event) {
    if (!g_agent)
        return;
    pjsua_call_info info;
    if (pjsua_call_get_info(call, &info) != PJ_SUCCESS)
        return;
    if (info.state == PJSIP_INV_STATE_CONFIRMED)
        w4sua_call_end_if_answer_unusable(call);
    CallReport report;
    report.call = call;
    report.state = info.state;
    report.remote = text(info.remote_info);
    report.statusText = text(info.last_status_text);
    report.unusableAnswer = w4sua_call_ended_for_answer(&info, event);
    g_agent->queue([report] { g_agent->callState(report); });
}

void SipAgent::onCallMediaState(pjsua_call_id call) {
    // An answer (in an ACK or a 2xx) naming an address the media cannot
    // use: pjsua started a silent stream, so the call ends (488, "Media
    // address unusable").
    if (!g_agent || w4sua_call_end_if_answer_unusable(call))
        return;
    pjsua_call_info info;
    if (pjsua_call_get_info(call, &info) != PJ_SUCCESS)
        return;
    CallReport report;
    report.call = call;
    report.state = info.state;
    report.conferenceSlot = info.conf_slot;
    report.mediaActive = info.conf_slot >= 0 && info.media_status == PJSUA_CALL_MEDIA_ACTIVE;
    for (unsigned i = 0; report.mediaActive && i < info.media_cnt; ++i) {
        pjmedia_transport_info tpinfo;
        pjmedia_transport_info_init(&tpinfo);
        if (pjsua_call_get_med_transport_info(call, i, &tpinfo) != PJ_SUCCESS)
            continue;
        for (unsigned s = 0; s < tpinfo.specific_info_cnt; ++s)
            if (tpinfo.spc_info[s].type == PJMEDIA_TRANSPORT_TYPE_SRTP) {
                // The buffer is a char array: copied out, not cast, as it
                // need not be aligned for the record.
                pjmedia_srtp_info srtp;
                std::memcpy(&srtp, tpinfo.spc_info[s].buffer, sizeof srtp);
                report.secure = report.secure || srtp.active;
            }
    }
    g_agent->queue([report] { g_agent->callMedia(report); });
}

void SipAgent::onCallRxOffer(pjsua_call_id call, const pjmedia_sdp_session* offer, void*, pjsip_status_code* code,
                             pjsua_call_setting*) {
    // A re-INVITE or UPDATE of a call: the client is told, the call goes on.
    // An offer naming an address our media cannot use is refused (488),
    // and the media goes on as it was.
    *code = PJSIP_SC_OK;
    if (!w4sua_offer_addresses_usable(call, offer)) {
        *code = PJSIP_SC_NOT_ACCEPTABLE_HERE;
        return;
    }
    if (!g_agent)
        return;
    const bool secure = offersSrtp(offer);
    g_agent->queue([call, secure] { g_agent->rxOffer(call, secure); });
}

void SipAgent::onTransferRequest(pjsua_call_id, const pj_str_t*, pjsip_status_code* code, pjsua_call_setting*) {
    // Nobody asked for this call: the REFER is declined and the call goes on.
    *code = PJSIP_SC_DECLINE;
}

void SipAgent::onReplaceRequest(pjsua_call_id, pjsip_rx_data*, int* code, pj_str_t*, pjsua_call_setting*) {
    // A call that would take another's place without the client: declined,
    // the other call goes on.
    *code = PJSIP_SC_DECLINE;
}

pjsip_redirect_op SipAgent::onRedirected(pjsua_call_id, const pjsip_uri*, const pjsip_event*) {
    return PJSIP_REDIRECT_STOP;
}

void SipAgent::onIncomingSubscribe(pjsua_acc_id, pjsua_srv_pres*, pjsua_buddy_id, const pj_str_t*, pjsip_rx_data*,
                                   pjsip_status_code* code, pj_str_t*, pjsua_msg_data*) {
    *code = PJSIP_SC_FORBIDDEN;
}

void* SipAgent::userData(std::uint32_t conversation) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(conversation));
}

std::uint32_t SipAgent::conversationOf(pjsua_call_id call) const {
    for (const auto& entry : m_calls)
        if (entry.second.id == call)
            return entry.first;
    return 0;
}

void SipAgent::incoming(const IncomingReport& r) {
    auto account = m_accounts.find(r.handle);
    if (account == m_accounts.end() || account->second.id != r.acc || !account->second.active) {
        // Refused, unless it has ended meanwhile and its id gone to a later
        // call.
        w4sua_call_answer(r.call, userData(r.conversation), PJSIP_SC_TEMPORARILY_UNAVAILABLE);
        return;
    }
    const std::uint32_t conversation = r.conversation;
    m_calls[conversation].id = r.call;
    m_calls[conversation].account = r.handle;
    report(Wire::Message("new").add(conversation).add(r.handle).add(r.to).add(r.from).add(r.secure));
}

void SipAgent::callState(const CallReport& r) {
    const std::uint32_t conversation = conversationOf(r.call);
    if (!conversation)
        return;
    Call& entry = m_calls[conversation];
    if (r.state == PJSIP_INV_STATE_CONFIRMED && !entry.confirmed) {
        entry.confirmed = true;
        report(Wire::Message("state").add(conversation).add(static_cast<std::uint32_t>(StateConnected))
                   .add(r.remote));
        return;
    }
    if (r.state != PJSIP_INV_STATE_DISCONNECTED)
        return;
    Wire::Message ended("ended");
    ended.add(conversation);
    // A call whose media cannot use the remote SDP ends as such, also when
    // the client's accept failed for it (pjsua answered the offer 488).
    if (r.unusableAnswer) {
        ended.add(static_cast<std::uint32_t>(EndFailed)).add(std::uint32_t(PJSIP_SC_NOT_ACCEPTABLE_HERE))
            .add(std::string("media")).add(std::string(w4sua_unusable_answer_error));
    } else if (entry.failed) {
        ended.add(static_cast<std::uint32_t>(EndFailed)).add(entry.code).add(std::to_string(entry.code))
            .add(entry.failure);
    } else {
        if (entry.endedHere) {
            ended.add(static_cast<std::uint32_t>(EndByLocal)).add(entry.code)
                .add(entry.code ? std::to_string(entry.code) : std::string("BYE"));
        } else if (entry.confirmed) {
            ended.add(static_cast<std::uint32_t>(EndByRemote)).add(std::uint32_t(0)).add(std::string("BYE"));
        } else {
            ended.add(static_cast<std::uint32_t>(EndByRemote)).add(std::uint32_t(487)).add(std::string("CANCEL"));
        }
        ended.add(r.statusText);
    }
    m_calls.erase(conversation);
    report(ended);
    updateSound();
}

void SipAgent::callMedia(const CallReport& r) {
    const std::uint32_t conversation = conversationOf(r.call);
    if (!conversation || !r.mediaActive)
        return;
    m_calls[conversation].audio = true;
    // The system's default devices, or the selected ones, play and capture the call.
    updateSound();
    pjsua_conf_connect(0, r.conferenceSlot);
    pjsua_conf_connect(r.conferenceSlot, 0);
    report(Wire::Message("media").add(conversation).add(r.secure).add(std::int32_t(-1)).add(std::int32_t(-1))
               .add(std::int32_t(-1)));
}

void SipAgent::updateSound() {
    bool audio = false;
    for (const auto& entry : m_calls)
        audio = audio || entry.second.audio;
    if (audio == m_soundOpen)
        return;
    if (audio) {
        if (w4sua_advance_audio_configure() != PJ_SUCCESS) {
            report(Wire::Message("log").add(static_cast<std::uint32_t>(LogWarning)).add(std::string("SIP"))
                       .add(std::string("audio devices unavailable; calls have no sound")));
            return;
        }
        m_soundOpen = true;
        openDevices();
        // A newly opened port starts without a canceller.
        if (m_echoTailMs)
            w4sua_advance_audio_set_ec(m_echoTailMs, 0);
    } else {
        // Nothing is left to play or capture: the devices close and no clock ticks.
        w4sua_advance_audio_destroy();
        pjsua_set_no_snd_dev();
        m_soundOpen = false;
    }
}

void SipAgent::rxOffer(pjsua_call_id call, bool secure) {
    const std::uint32_t conversation = conversationOf(call);
    if (conversation)
        report(Wire::Message("media-change").add(conversation).add(secure));
}

void SipAgent::result(const std::string& operation, std::uint32_t conversation, pj_status_t status) {
    std::string why;
    if (status != PJ_SUCCESS) {
        char buffer[PJ_ERR_MSG_SIZE];
        pj_strerror(status, buffer, sizeof buffer);
        why = buffer;
    }
    report(Wire::Message(Wire::Result).add(operation).add(conversation).add(status == PJ_SUCCESS).add(why));
}

void SipAgent::handleNetworkChange() {
    // pjsua registers every account again with its new Contact and moves the
    // calls with re-INVITEs; the listeners stay as they are.
    report(Wire::Message("log").add(static_cast<std::uint32_t>(LogInfo)).add(std::string("SIP"))
               .add(std::string("the network changed; registering again")));
    w4sua_handle_network_change();
}

void SipAgent::tick() {
    if (m_reporters.empty())
        return;
    pj_time_val now;
    pj_gettickcount(&now);
    for (auto& entry : m_calls) {
        Call& call = entry.second;
        if (!call.confirmed)
            continue;
        for (const auto& reporter : m_reporters) {
            if (reporter.second.account != call.account || reporter.second.uri.empty())
                continue;
            if (call.lastReport.sec == 0 && call.lastReport.msec == 0) {
                call.lastReport = now; // the first report comes one interval into the call
                continue;
            }
            pj_time_val due = call.lastReport;
            due.sec += static_cast<long>(reporter.second.interval);
            if (PJ_TIME_VAL_LT(now, due))
                continue;
            call.lastReport = now;
            publish(reporter.second, call.id);
        }
    }
}

void SipAgent::publish(const Reporter& reporter, pjsua_call_id call) {
    pjsua_call_info info;
    if (pjsua_call_get_info(call, &info) != PJ_SUCCESS)
        return;
    pjsua_stream_info stream;
    pjsua_stream_stat stat;
    const bool haveStream = pjsua_call_get_stream_info(call, 0, &stream) == PJ_SUCCESS &&
                            stream.type == PJMEDIA_TYPE_AUDIO;
    const bool haveStat = pjsua_call_get_stream_stat(call, 0, &stat) == PJ_SUCCESS;
    char line[256];
    std::string body = "VQIntervalReport\r\n";
    body += "CallID: " + text(info.call_id) + "\r\n";
    body += "LocalID: " + text(info.local_info) + "\r\n";
    body += "RemoteID: " + text(info.remote_info) + "\r\n";
    body += "OrigID: " + text(info.remote_info) + "\r\n";
    if (haveStream) {
        char remote[PJ_INET6_ADDRSTRLEN + 10];
        pj_sockaddr_print(&stream.info.aud.rem_addr, remote, sizeof remote, 0);
        std::snprintf(line, sizeof line, "RemoteAddr: IP=%s PORT=%u\r\n", remote,
                      pj_sockaddr_get_port(&stream.info.aud.rem_addr));
        body += line;
    }
    body += "LocalMetrics:\r\n";
    if (haveStream) {
        std::snprintf(line, sizeof line, "SessionDesc: PT=%u PD=%.*s SR=%u FD=%u\r\n",
                      stream.info.aud.fmt.pt, static_cast<int>(stream.info.aud.fmt.encoding_name.slen),
                      stream.info.aud.fmt.encoding_name.ptr, stream.info.aud.fmt.clock_rate,
                      stream.info.aud.param ? stream.info.aud.param->info.frm_ptime : 20u);
        body += line;
    }
    if (haveStat) {
        const pjmedia_rtcp_stream_stat& rx = stat.rtcp.rx;
        const double lossRate = rx.pkt + rx.loss ? 100.0 * rx.loss / (rx.pkt + rx.loss) : 0.0;
        const double discardRate = rx.pkt ? 100.0 * rx.discard / rx.pkt : 0.0;
        std::snprintf(line, sizeof line, "PacketLoss: NLR=%.1f JDR=%.1f\r\n", lossRate, discardRate);
        body += line;
        std::snprintf(line, sizeof line, "JitterBuffer: JBA=3 JBN=%u JBM=%u JBX=%u\r\n", stat.jbuf.avg_delay,
                      stat.jbuf.max_delay, stat.jbuf.max_delay);
        body += line;
        std::snprintf(line, sizeof line, "Delay: RTD=%u IAJ=%u\r\n", stat.rtcp.rtt.last / 1000,
                      rx.jitter.last / 1000);
        body += line;
        std::snprintf(line, sizeof line, "Counts: RX=%u TX=%u\r\n", rx.pkt, stat.rtcp.tx.pkt);
        body += line;
    }

    pjsua_acc_id acc = info.acc_id;
    pjsip_tx_data* tdata = nullptr;
    const pjsip_method method = {PJSIP_OTHER_METHOD, pj_str(const_cast<char*>("PUBLISH"))};
    pj_str_t target = str(reporter.uri);
    if (pjsua_acc_create_request(acc, &method, &target, &tdata) != PJ_SUCCESS)
        return;
    const pj_str_t eventName = pj_str(const_cast<char*>("Event"));
    const pj_str_t eventValue = pj_str(const_cast<char*>("vq-rtcpxr"));
    pjsip_msg_add_hdr(tdata->msg, reinterpret_cast<pjsip_hdr*>(
                                      pjsip_generic_string_hdr_create(tdata->pool, &eventName, &eventValue)));
    const pj_str_t type = pj_str(const_cast<char*>("application"));
    const pj_str_t subtype = pj_str(const_cast<char*>("vq-rtcpxr"));
    pj_str_t content;
    pj_strdup2_with_null(tdata->pool, &content, body.c_str());
    tdata->msg->body = pjsip_msg_body_create(tdata->pool, &type, &subtype, &content);
    // A challenge is answered with the account's credentials.
    std::unique_ptr<PublishAttempt> attempt(new PublishAttempt);
    pj_pool_t* pool = pjsua_pool_create("w4publishcfg", 512, 512);
    pjsua_acc_config config;
    if (pool && pjsua_acc_get_config(acc, pool, &config) == PJ_SUCCESS && config.cred_count > 0) {
        attempt->username = text(config.cred_info[0].username);
        attempt->password = text(config.cred_info[0].data);
    }
    if (pool)
        pj_pool_release(pool);
    sendPublish(tdata, std::move(attempt));
}

void SipAgent::openDevices() {
    int capture = PJMEDIA_AUD_DEFAULT_CAPTURE_DEV;
    int playback = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
    // The system's devices may have changed since the last call.
    if (w4sua_advance_audio_is_active())
        w4sua_advance_audio_set_no_snd_dev();
    pjmedia_aud_dev_refresh();
    pjmedia_aud_dev_info records[64];
    unsigned count = PJ_ARRAY_SIZE(records);
    if (w4sua_advance_audio_enum_aud_devs(records, &count) == PJ_SUCCESS) {
        for (unsigned i = 0; i < count; ++i) {
            if (records[i].input_count > 0 && !m_captureDevice.empty() && m_captureDevice == records[i].name &&
                capture == PJMEDIA_AUD_DEFAULT_CAPTURE_DEV)
                capture = static_cast<int>(i);
            if (records[i].output_count > 0 && !m_playbackDevice.empty() && m_playbackDevice == records[i].name &&
                playback == PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV)
                playback = static_cast<int>(i);
        }
    }
    w4sua_advance_audio_set_snd_dev(capture, playback);
    applyDeviceControls();
}

namespace {

namespace AS = W4::AudioSystem;

// The helper's device of that name with channels in the scope, else the
// system's default of the direction.
AS::ObjectId deviceNamed(const std::string& name, bool capture) {
    const std::uint32_t scope = capture ? AS::Scope::Input : AS::Scope::Output;
    if (!name.empty()) {
        const AS::PropertyAddress list = {AS::Property::DeviceList, AS::Scope::Global, AS::kMainElement};
        std::uint32_t size = 0;
        if (AS::getPropertySize(AS::kSystemObject, list, &size) == AS::kNoError && size >= sizeof(AS::ObjectId)) {
            std::vector<AS::ObjectId> ids(size / sizeof(AS::ObjectId));
            if (AS::getProperty(AS::kSystemObject, list, &size, ids.data()) == AS::kNoError) {
                ids.resize(size / sizeof(AS::ObjectId));
                for (AS::ObjectId id : ids) {
                    const AS::PropertyAddress nameAddress = {AS::Property::Name, AS::Scope::Global, AS::kMainElement};
                    std::uint32_t length = 0;
                    if (AS::getPropertySize(id, nameAddress, &length) != AS::kNoError || length == 0)
                        continue;
                    std::vector<char> text(length + 1, '\0');
                    if (AS::getProperty(id, nameAddress, &length, text.data()) != AS::kNoError)
                        continue;
                    const AS::PropertyAddress streams = {AS::Property::StreamConfiguration, scope, AS::kMainElement};
                    std::uint32_t streamSize = 0;
                    if (name == text.data() && AS::getPropertySize(id, streams, &streamSize) == AS::kNoError &&
                        streamSize > 0)
                        return id;
                }
            }
        }
    }
    AS::ObjectId id = AS::kUnknownObject;
    const AS::PropertyAddress address = {capture ? AS::Property::DefaultInput : AS::Property::DefaultOutput,
                                         AS::Scope::Global, AS::kMainElement};
    std::uint32_t size = sizeof id;
    if (AS::getProperty(AS::kSystemObject, address, &size, &id) != AS::kNoError)
        return AS::kUnknownObject;
    return id;
}

} // namespace

void SipAgent::applyDeviceControls() {
    for (int i = 0; i < 2; ++i) {
        const bool capture = i == 1;
        const AS::ObjectId device = deviceNamed(capture ? m_captureDevice : m_playbackDevice, capture);
        if (device == AS::kUnknownObject)
            continue;
        const std::uint32_t scope = capture ? AS::Scope::Input : AS::Scope::Output;
        if (m_muted[i] >= 0) {
            const std::uint32_t value = static_cast<std::uint32_t>(m_muted[i]);
            const AS::PropertyAddress address = {AS::Property::Mute, scope, AS::kMainElement};
            AS::setProperty(device, address, sizeof value, &value);
        }
        if (m_volume[i] >= 0) {
            const float value = static_cast<float>(m_volume[i]) / 100.0f;
            const AS::PropertyAddress address = {AS::Property::VolumeScalar, scope, AS::kMainElement};
            AS::setProperty(device, address, sizeof value, &value);
        }
    }
}

bool SipAgent::ended(std::uint32_t conversation) const {
    const auto found = m_calls.find(conversation);
    if (found == m_calls.end())
        return conversation != 0 && conversation < m_nextConversation;
    if (found->second.endedHere)
        return true;
    // A call of that id with other user data is a later call: this one has
    // ended, and its end's report is on its way.
    pjsua_call_info info;
    void* data = nullptr;
    if (w4sua_call_get_info(found->second.id, &info, &data) != PJ_SUCCESS ||
        info.state == PJSIP_INV_STATE_DISCONNECTED)
        return true;
    return data != userData(conversation);
}

void SipAgent::ringing(std::uint32_t conversation) {
    auto found = m_calls.find(conversation);
    if (ended(conversation)) {
        // The call ended meanwhile, as its own report says.
        result("ringing", conversation, PJ_SUCCESS);
        return;
    }
    if (found == m_calls.end() || found->second.confirmed) {
        result("ringing", conversation, PJ_EINVALIDOP);
        return;
    }
    const pj_status_t status = w4sua_call_answer(found->second.id, userData(conversation), PJSIP_SC_RINGING);
    result("ringing", conversation, status == PJSIP_ESESSIONTERMINATED ? PJ_SUCCESS : status);
}

void SipAgent::accept(std::uint32_t conversation) {
    auto found = m_calls.find(conversation);
    if (ended(conversation)) {
        // The caller's CANCEL or BYE, or the user's own refusal, came
        // first: the call ends as that end says, which is reported.
        result("accept", conversation, PJ_SUCCESS);
        return;
    }
    if (found == m_calls.end() || found->second.confirmed) {
        result("accept", conversation, PJ_EINVALIDOP);
        return;
    }
    // The account answers encrypted audio exactly when the offer asked for it.
    // pjsua's thread may end the call while the answer waits for it and give
    // its id to a later call: the answer goes to this conversation's call only.
    const pj_status_t answered = w4sua_call_answer(found->second.id, userData(conversation), PJSIP_SC_OK);
    if (answered == PJSIP_ESESSIONTERMINATED) {
        // Ended meanwhile: its end's report follows.
        result("accept", conversation, PJ_SUCCESS);
        return;
    }
    if (answered == PJ_SUCCESS)
        found->second.answered = true;
    if (answered != PJ_SUCCESS) {
        // The call cannot be answered: it is refused rather than left ringing.
        char buffer[PJ_ERR_MSG_SIZE];
        pj_strerror(answered, buffer, sizeof buffer);
        found->second.failed = true;
        found->second.code = PJSIP_SC_INTERNAL_SERVER_ERROR;
        found->second.failure = buffer;
        w4sua_call_end(found->second.id, userData(conversation), PJSIP_SC_INTERNAL_SERVER_ERROR, nullptr);
    }
    result("accept", conversation, answered);
}

void SipAgent::reject(std::uint32_t conversation, std::uint32_t code) {
    auto found = m_calls.find(conversation);
    if (ended(conversation)) {
        // Already ended, or ending: the refusal has nothing left to do.
        result("reject", conversation, PJ_SUCCESS);
        return;
    }
    if (found == m_calls.end()) {
        result("reject", conversation, PJ_EINVALIDOP);
        return;
    }
    found->second.endedHere = true;
    if (found->second.answered) {
        // The refusal crossed the answer, which has gone out: the call is
        // ended with a BYE.
        found->second.code = 0;
        result("reject", conversation, pjsua_call_hangup(found->second.id, 0, nullptr, nullptr));
        return;
    }
    found->second.code = code;
    const pj_status_t status = w4sua_call_answer(found->second.id, userData(conversation), code);
    result("reject", conversation, status == PJSIP_ESESSIONTERMINATED ? PJ_SUCCESS : status);
}

void SipAgent::end(std::uint32_t conversation) {
    auto found = m_calls.find(conversation);
    if (ended(conversation)) {
        // Ended by either side already: one BYE, or one refusal, is enough.
        result("end", conversation, PJ_SUCCESS);
        return;
    }
    if (found == m_calls.end()) {
        result("end", conversation, PJ_ENOTFOUND);
        return;
    }
    found->second.endedHere = true;
    // Before the answer the call is refused with 480; after it, a BYE.
    found->second.code =
        found->second.confirmed || found->second.answered ? 0 : PJSIP_SC_TEMPORARILY_UNAVAILABLE;
    result("end", conversation, pjsua_call_hangup(found->second.id, found->second.code, nullptr, nullptr));
}

void SipAgent::dtmf(std::uint32_t conversation, std::uint32_t tone) {
    auto found = m_calls.find(conversation);
    if (found == m_calls.end() || tone > 15 || !found->second.confirmed) {
        result("dtmf", conversation, PJ_EINVALIDOP);
        return;
    }
    static const char digits[] = "0123456789*#ABCD";
    const char digit[2] = {digits[tone], '\0'};
    pj_str_t text = pj_str(const_cast<char*>(digit));
    // The call may have ended, its end's report still on its way, and its id
    // gone to a later call: the digit goes to this conversation's call only.
    result("dtmf", conversation, w4sua_call_dial_dtmf(found->second.id, userData(conversation), &text));
}

} // namespace CpSdk
} // namespace W4
