#include "W4PJSIPEngine.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include <boost/make_shared.hpp>
#include <pjsua-lib/pjsua_internal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "W4AccountOptions.h"
#include "W4CalleeOptions.h"
#include "W4EnvironmentManager.h"
#include "W4Log.h"
#include "W4Logger.h"
#include "W4MainLoop.h"
#include "W4PJSIPCallEvents.h"
#include "W4PJSIPCryptoContext.h"
#include "W4PJSIPPrinters.h"
#include "W4PJSIPRemoteRequests.h"
#include "W4PJSIPVolumeEvents.h"
#include "W4PJSIPTransportManager.h"
#include "W4PJSIPWorker.h"
#include "W4Singleton.h"
#include "W4SuaAdvanceSoundPort.h"
#include "W4SuaAudioDevExt.h"
#include "W4SuaCallOperations.h"
#include "W4SuaRegCredentials.h"
#include "W4SuaRegGrant.h"
#include "W4SuaDialogGone.h"
#include "W4SuaAudioTeardown.h"
#include "W4SuaProviderServers.h"
#include "W4SuaSettings.h"
#include "W4SuaPhoneEnd.h"
#include "W4SuaRegContact.h"
#include "W4Platform.h"
#include "W4SuaNetworkChange.h"
#include "W4SuaRegistrations.h"

namespace W4 {

namespace {

const char* const UserAgent = "Talvo Softphone PJSIP 1.4090.0";
constexpr unsigned MaxCalls = 10;
static_assert(MaxCalls <= PJSUA_MAX_CALLS, "pjsua is built for fewer calls");

constexpr unsigned EchoTailMs = 200;

boost::shared_ptr<PJSIPEngine> engine() {
    return Util::InitableSingleton<PJSIPEngine>::instance();
}

// pjsua_create clears pjsua's whole state block (some 5 MB, mostly untouched
// zero pages), one page fault per page. Locking the block and unlocking it at
// once faults its pages in with one call; nothing stays locked. When the
// lock is refused (a small memory-lock limit) pjsua_create faults them in
// itself, as it always did.
void faultInPjsuaState() {
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return;
    const uintptr_t mask = static_cast<uintptr_t>(page) - 1;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(&pjsua_var) & ~mask;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(&pjsua_var) + sizeof pjsua_var + mask) & ~mask;
    void* start = reinterpret_cast<void*>(begin);
    if (mlock(start, end - begin) == 0)
        munlock(start, end - begin);
}

const bool registered = [] {
    EnvironmentManager::registerEngine(Engine::PJSIP, [](Engine::Callbacks callbacks) -> boost::shared_ptr<Engine> {
        return Util::InitableSingleton<PJSIPEngine>::create(std::move(callbacks));
    });
    return true;
}();

std::string getRegistrarAddress(const pjsip_rx_data* rdata) {
    if (!rdata)
        return std::string();
    std::ostringstream text;
    text << rdata->pkt_info.src_name << ":" << rdata->pkt_info.src_port;
    return text.str();
}


// The failure's details when a registrar answers 2xx but grants no time.
const char* const NoTimeGranted = "Registration granted no time";

// pjsua's on_reg_state2.
void onRegistrationStateChange(pjsua_acc_id accId, pjsua_reg_info* info) {
    W4_TRACE_STATIC("accId = " << accId << ", *info = " << *info);
    std::string* pending = static_cast<std::string*>(pjsua_acc_get_user_data(accId));
    const pjsip_regc_cbparam* param = info->cbparam;
    const auto instance = engine();
    if (!instance)
        return;
    // Only a 200 that grants time registers the account, as the counterpath
    // engine reads it (W4SuaRegGrant.h). A 200 that grants none (Expires 0)
    // leaves no binding at the registrar: pjsua reads it as the end of the
    // registration, and so does the engine. Any other answer, another 2xx
    // included, is a failure with its reason phrase; like every failure it
    // ends with the account's deletion from pjsua on the main loop (the
    // account manager deregisters it, or deleteLeftAccount), which
    // un-REGISTERs a binding pjsua kept for a 2xx.
    const w4sua_reg_grant grant = w4sua_reg_grant_of(param);
    // A REGISTER given up for a second change of the network, which pjsua
    // sends again by itself: still registering (W4SuaRegistrations.h).
    if (info->renew && w4sua_registrations_retried(accId, param)) {
        W4_LOG_INFO("The REGISTER of account " << accId << " was given up for a change of the network; "
                                                  "pjsua registers it again");
        return;
    }
    if (info->renew && grant == W4SUA_REG_GRANTED) {
        // Only the provider's servers ring the phone (W4SuaProviderServers.h).
        w4sua_provider_set_registrar(accId, param->rdata);
        instance->onRegistrationSuccess(accId, getRegistrarAddress(param->rdata));
    } else {
        std::string details;
        if (pending && !pending->empty())
            details = *pending;
        else if (info->renew && grant == W4SUA_REG_NO_TIME)
            details = NoTimeGranted;
        else if (info->renew && param)
            details = w4sua_reg_reason(param);
        else
            details = "Normally unregistered";
        Status failure(Status::RegistrationFailed, details);
        failure.setCredentialsRefused(info->renew && param && w4sua_reg_credentials_refused(param));
        instance->onRegistrationFailure(accId, failure);
    }
    if (pending)
        pending->clear();
}

// What w4sua_settings_install could not install, for the log.
const char* installedPart(w4sua_settings_step step) {
    switch (step) {
    case W4SUA_SETTINGS_RESOLVER: return "the resolution of SIP targets";
    case W4SUA_SETTINGS_ADMISSION_RULE: return "the refusal of remote requests";
    case W4SUA_SETTINGS_REG_CONTACT: return "the Contact of messages and registrations";
    default: return "the pjsua layer's modules";
    }
}

// Answers of the extension's device controls: a device without the control
// is an unsupported capability.
Status deviceStatus(Status::Code code, pj_status_t status) {
    if (status == PJMEDIA_EAUD_INVOP)
        return pjStatusToStatus(Status::UnsupportedCapability, status);
    return pjStatusToStatus(code, status);
}

} // namespace

Status pjStatusToStatus(Status::Code code, pj_status_t status) {
    W4_TRACE_STATIC("code = " << code << ", status = " << status);
    std::string details;
    if (status != PJ_SUCCESS) {
        char buffer[80];
        const pj_str_t text = pj_strerror(status, buffer, sizeof buffer);
        details.assign(text.ptr, static_cast<size_t>(text.slen));
    }
    return Status(code, details);
}

std::string packURI(const std::string& user, const std::string& host, const pj_str_t& transport) {
    // No user: the host alone ("sip:@host" is no URI).
    std::string uri = "sip:" + (user.empty() ? host : user);
    if (!user.empty() && !host.empty())
        uri += "@" + host;
    if (transport.slen > 0)
        uri += ";transport=" + std::string(transport.ptr, static_cast<size_t>(transport.slen));
    return uri;
}

PJSIPEngine::PJSIPEngine(Callbacks callbacks)
    : Engine(std::move(callbacks)), m_isValid(false), m_networkListenerId(0), m_echoCancellation(false) {
    W4_TRACE_ENTRY("");
    std::memset(&m_placeholderTransport, 0, sizeof m_placeholderTransport);
}

PJSIPEngine::~PJSIPEngine() {
    W4_TRACE_ENTRY("");
}

// ---- start-up and shut-down ----

void PJSIPEngine::initialize(const VariantMap& options) {
    W4_TRACE_ENTRY("");
    if (m_isValid)
        return;
    // Before pjsua_init, whose media start-up tests libsrtp's ciphers.
    PJSIPCryptoContext::open();
    faultInPjsuaState();
    pj_status_t status = pjsua_create();
    W4_LOG_DEBUG("pjsua_create: status = " << status);
    m_isValid = status == PJ_SUCCESS;
    if (m_isValid) {
        // What both engines set the same way (W4SuaSettings.h), then the
        // engine's own. pjsua runs no thread of its own: one thread of the
        // engine's polls SIP and media with a longer bound (W4PJSIPWorker.h).
        pjsua_config config;
        pjsua_logging_config logging;
        pjsua_media_config media;
        w4sua_settings_default(&config, &logging, &media, MaxCalls);
        // One User-Agent for the whole engine (the SDK's helper takes one per account).
        config.user_agent = pj_str(const_cast<char*>(UserAgent));
        // SRTP keys only over TLS, as a tls account's calls send them (SRTP follows the account's protocol).
        config.srtp_secure_signaling = 1;
        config.cb.on_reg_state2 = &onRegistrationStateChange;
        installCallCallbacks(config.cb);
        PJSIPRemoteRequests::configure(config);
        config.cb.on_transport_state = &onTransportStateChanged;

        // The service's log takes pjsua's lines up to level 5 and filters them by its own level.
        logging.level = 5;
        logging.console_level = 5;
        logging.cb = &Logger::pjLog;

        // The engine's own sound (the SDK's keeps pjsua's): quality 4, the echo suppressor, 160 ms playback.
        media.quality = 4;
        media.ec_options = PJMEDIA_ECHO_SIMPLE | PJMEDIA_ECHO_USE_SIMPLE_FIFO;
        media.snd_play_latency = 160;

        status = w4sua_settings_init(&config, &logging, &media);
        W4_LOG_DEBUG("pjsua_init: status = " << status);
        m_isValid = status == PJ_SUCCESS && PJSIPWorker::start();
    }
    if (m_isValid) {
        // Before any transport: the modules and hooks both engines install,
        // with the log of the TLS server identity check, which is the engine's.
        w4sua_settings_step failed = W4SUA_SETTINGS_NONE;
        status = w4sua_settings_install(pjsua_get_pjsip_endpt(), W4SUA_SETTINGS_SERVER_IDENTITY_LOG, &failed);
        W4_LOG_DEBUG("w4sua_settings_install: status = " << status);
        m_isValid = status == PJ_SUCCESS;
        if (!m_isValid) {
            // pjsip would otherwise resolve with its stock lookup, or take
            // requests it would act on by itself.
            W4_LOG_ERROR("Unable to install " << installedPart(failed) << ": "
                                              << pjStatusToStatus(Status::Failure, status));
        }
    }
    if (m_isValid) {
        // The engine connects calls and tones with
        // w4sua_advance_audio_conf_connect: an idle phone has no clock.
        w4sua_advance_audio_stop_clocks_while_idle(true);
        status = w4sua_advance_audio_configure();
        W4_LOG_DEBUG("w4sua_advance_audio_configure: status = " << status);
        m_isValid = status == PJ_SUCCESS;
    }
    if (m_isValid) {
        status = pjsua_start();
        W4_LOG_DEBUG("pjsua_start: status = " << status);
        m_isValid = status == PJ_SUCCESS;
    }
    if (!m_isValid) {
        // The layer goes first, so none of its factories or listeners
        // outlives pjmedia.
        PJSIPWorker::stop();
        w4sua_audio_teardown();
        pjsua_destroy();
        PJSIPCryptoContext::close();
        return;
    }
    retrieveCodecs();

    // pjsua refuses new accounts while its first transport slot is empty,
    // and the transports of accounts come and go: a record without socket
    // or factory keeps that slot for good, so real transports get ids 1 to
    // 7. Nothing may ask pjsua about id 0.
    std::memset(&m_placeholderTransport, 0, sizeof m_placeholderTransport);
    m_placeholderTransport.key.type = PJSIP_TRANSPORT_START_OTHER;
    pjsua_transport_id placeholder = -1;
    status = pjsua_transport_register(&m_placeholderTransport, &placeholder);
    W4_LOG_DEBUG("pjsua_transport_register: status = " << status << ", id = " << placeholder);

    const std::function<void()> networkChanged = callbacks().onNetworkChanged;
    m_networkListenerId = Util::Singleton<Network::Monitor>::shared()->addEventListener(networkChanged);
}

void PJSIPEngine::destroy() {
    W4_TRACE_ENTRY("m_isValid = " << m_isValid);
    if (!m_isValid)
        return;
    m_isValid = false;
    pj_time_val start;
    pj_gettickcount(&start);
    Util::Singleton<Network::Monitor>::shared()->removeEventListener(m_networkListenerId);
    // pjsua handles the events of its own shut-down on this thread.
    PJSIPWorker::stop();
    const pj_status_t teardown = w4sua_audio_teardown();
    W4_LOG_DEBUG("w4sua_audio_teardown: status = " << teardown);
    // The accounts are un-REGISTERed within the phone's end, each once its
    // REGISTER (if one is on its way) is answered (W4SuaPhoneEnd.h): what
    // cannot go out or be answered in that time (the network down, the
    // registrar's name still looked up) is given up.
    const pj_status_t status = w4sua_phone_end(start);
    W4_LOG_DEBUG("pjsua_destroy: status = " << status);
    PJSIPCryptoContext::close();
    m_dtmfSender.clear();
    m_calls.clear();
    // Its accounts and transports went with pjsua; a later start must not
    // hand out or keep open a new transport under an old id.
    m_pendingErrors.clear();
    m_leftAccounts.clear();
    // The registrations kept on their own went with pjsua's end.
    if (m_keptTimer) {
        *m_keptTimer = false;
        m_keptTimer.reset();
    }
    Util::Singleton<PJSIPTransportManager>::shared()->clear();
}

bool PJSIPEngine::isValid() {
    return m_isValid;
}

const std::string& PJSIPEngine::phoneState() const {
    W4_TRACE_ENTRY("");
    static const std::map<int, std::string> texts = {
        {PJSUA_STATE_NULL, "not created and not initialized"},
        {PJSUA_STATE_CREATED, "created, but not initialized"},
        {PJSUA_STATE_INIT, "created and initialized"},
        {PJSUA_STATE_STARTING, "starting"},
        {PJSUA_STATE_RUNNING, "running"},
        {PJSUA_STATE_CLOSING, "closing"},
    };
    static const std::string unknown = "unknown";
    auto found = texts.find(pjsua_get_state());
    return found == texts.end() ? unknown : found->second;
}

void PJSIPEngine::retrieveCodecs() {
    W4_TRACE_ENTRY("");
    m_codecs.clear();
    pjsua_codec_info records[64];
    unsigned count = PJ_ARRAY_SIZE(records);
    if (pjsua_enum_codecs(records, &count) != PJ_SUCCESS)
        return;
    m_codecs.resize(count);
    for (unsigned i = 0; i < count; ++i) {
        W4_LOG_DEBUG("Codec " << i << " " << records[i].codec_id << " priority=" << unsigned(records[i].priority));
        m_codecs[i].codec.assign(records[i].codec_id.ptr, static_cast<size_t>(records[i].codec_id.slen));
        m_codecs[i].priority = records[i].priority;
    }
}

// ---- accounts and registration ----

Result<Engine::AccountId> PJSIPEngine::createAccount(const Options::Account& options) {
    W4_TRACE_ENTRY("options = " << options);
    makeRoomForAccount();
    makeRoomForTransport(options);
    const auto transports = Util::Singleton<PJSIPTransportManager>::shared();
    std::string transportError;
    const int transportId = transports->create(options, &transportError);
    Status status;
    pjsua_transport_info transport;
    if (transportId == -1) {
        status = Status(Status::TransportNotCreated, transportError);
        W4_LOG_ERROR("Transport is not created" << (transportError.empty() ? "" : ": ") << transportError);
    } else if (pjsua_transport_get_info(transportId, &transport) != PJ_SUCCESS) {
        status = Status(Status::TransportNotCreated);
        W4_LOG_ERROR("Unable to get transport details");
    }
    pjsua_acc_id accountId = PJSUA_INVALID_ID;
    if (status.isSuccess()) {
        const pj_str_t none = {nullptr, 0};
        const std::string id = packURI(options.m_username, options.m_domain, none);
        const std::string registrar = packURI(options.m_domain, std::string(), transport.type_name);
        const std::string proxy = packURI(options.m_proxy, std::string(), transport.type_name);

        pjsua_acc_config config;
        pjsua_acc_config_default(&config);
        config.id = pj_str(const_cast<char*>(id.c_str()));
        config.reg_uri = pj_str(const_cast<char*>(registrar.c_str()));
        if (!options.m_proxy.empty()) {
            config.proxy_cnt = 1;
            config.proxy[0] = pj_str(const_cast<char*>(proxy.c_str()));
        }
        // The domain's realm, and any other: registrars often use a realm
        // that is not the domain.
        config.cred_count = 2;
        for (unsigned i = 0; i < 2; ++i) {
            pjsip_cred_info& cred = config.cred_info[i];
            cred.realm = pj_str(const_cast<char*>(i == 0 ? options.m_domain.c_str() : "*"));
            cred.scheme = pj_str(const_cast<char*>("digest"));
            cred.username = pj_str(const_cast<char*>(options.m_username.c_str()));
            cred.data_type = PJSIP_CRED_DATA_PLAIN_PASSWD;
            cred.data = pj_str(const_cast<char*>(options.m_password.c_str()));
        }
        config.reg_timeout = 3600;
        config.reg_delay_before_refresh = 5;
        // A REGISTER pjsua sends again by itself (one given up for a change
        // of the network, a lost connection's) leaves 3 to 5 s later, as on
        // the counterpath engine.
        config.reg_first_retry_interval = 3;
        config.reg_retry_random_interval = 2;
        config.unreg_timeout = 4000;
        config.ka_interval = 0;
        config.ka_data = pj_str(const_cast<char*>("\r\n"));
        config.allow_contact_rewrite = 1;
        config.allow_via_rewrite = 1;
        config.reg_use_proxy = PJSUA_REG_USE_OUTBOUND_PROXY | PJSUA_REG_USE_ACC_PROXY;
        config.register_on_acc_add = PJ_FALSE;
        config.ip_change_cfg.shutdown_tp = PJ_TRUE;
        config.ip_change_cfg.hangup_calls = PJ_FALSE;
        config.ip_change_cfg.reinvite_flags =
            PJSUA_CALL_UPDATE_CONTACT | PJSUA_CALL_REINIT_MEDIA | PJSUA_CALL_UPDATE_VIA;
        // Every account is bound to its transport: this pjproject tree opens
        // no new TLS connection for an account without one.
        config.transport_id = transportId;
        // Without a range both stay 0: pjsua takes ports the system chooses
        // and the media-transport hook leaves its transport alone (pjsua's
        // default first port would confine every call to one pair).
        config.rtp_cfg.port = 0;
        config.rtp_cfg.port_range = 0;
        if (options.m_rtpPortRange) {
            config.rtp_cfg.port = options.m_rtpPortRange->minPort();
            config.rtp_cfg.port_range = options.m_rtpPortRange->range();
        }
        const bool tls = options.m_protocol == Options::Transport::Protocol::TLS;
        config.use_srtp = tls ? PJMEDIA_SRTP_MANDATORY : PJMEDIA_SRTP_DISABLED;
        config.srtp_secure_signaling = 1;
        // Over TCP and TLS the Contact names this phone's instance and a
        // registration id, by which a registrar keeps the binding: each
        // account takes an id of its own.
        std::string registrationId;
        w4sua_reg_contact_set_reg_id(&config, ++m_registrationIds, &registrationId);
        // The instance is this installation's own, kept in the user's data
        // directory: another machine of the same host name, or the other
        // engine of this service, never shares the account's binding.
        std::string instance;
        boost::system::error_code made;
        Platform::makePrivateDirectories(Platform::localProductDirectory(), made);
        if (!w4sua_reg_contact_set_instance(&config, Platform::localProductDirectory().string(), "pjsip", &instance))
            W4_LOG_WARN("The installation's SIP instance could not be kept in "
                        << Platform::localProductDirectory().string()
                        << ": one of this run's own is used");
        W4_LOG_DEBUG("accCfg: " << config);

        const pj_status_t added = pjsua_acc_add(&config, PJ_TRUE, &accountId);
        W4_LOG_DEBUG("pjsua_acc_add: status = " << added << ", acc_id = " << accountId);
        if (added != PJ_SUCCESS) {
            status = pjStatusToStatus(Status::AccountCreationFailed, added);
            W4_LOG_ERROR("Account creation is failed: " << config.id);
        }
    }
    if (!status.isSuccess()) {
        transports->close(transportId);
        return Result<AccountId>(status);
    }
    transports->link(transportId, accountId);
    // The left accounts and the registrations kept on their own that have
    // the new account's Contact at its registrar leave their binding to it.
    std::vector<pjsua_acc_id> left;
    for (const auto& entry : m_leftAccounts)
        left.push_back(entry.first);
    w4sua_kept_changes changes;
    w4sua_registrations_leave_binding_to(accountId, &changes, left, [this, accountId](pjsua_acc_id gone) {
        W4_LOG_INFO("Account " << gone << " leaves its binding to account " << accountId << ", which has its Contact");
        deleteLeftAccount(gone, true);
    });
    applyKeptChanges(changes);
    // The pending registration-error text lives until the account is deleted.
    std::unique_ptr<std::string>& pending = m_pendingErrors[accountId];
    pending.reset(new std::string());
    pjsua_acc_set_user_data(accountId, pending.get());
    Result<AccountId> result;
    result = accountId;
    return result;
}

Status PJSIPEngine::registerAccount(const AccountId& accountId) {
    W4_TRACE_ENTRY("accountId = " << accountId);
    if (!pjsua_acc_is_valid(accountId)) {
        W4_LOG_ERROR("Account is invalid: " << accountId);
        return Status(Status::AccountCreationFailed, "Invalid account id");
    }
    const pj_status_t status = pjsua_acc_set_registration(accountId, PJ_TRUE);
    if (status != PJ_SUCCESS) {
        W4_LOG_ERROR("Account registration is failed: " << accountId);
        return pjStatusToStatus(Status::RegistrationFailed, status);
    }
    return Status();
}

Status PJSIPEngine::deregisterAccount(const AccountId& accountId, bool force) {
    W4_TRACE_ENTRY("accountId = " << accountId << ", force = " << force);
    if (!pjsua_acc_is_valid(accountId))
        return Status();
    pj_pool_t* pool = pjsua_pool_create("w4-acc-get-config-pool", 1000, 1000);
    pjsua_acc_config config;
    if (!pool) {
        W4_LOG_ERROR("No memory to read the configuration of account " << accountId);
        return Status(Status::DeregistrationFailed, "Out of memory");
    }
    pj_status_t status = pjsua_acc_get_config(accountId, pool, &config);
    const int transportId = status == PJ_SUCCESS ? config.transport_id : -1;
    // Let go of before the waits below: the loop runs other work meanwhile,
    // the phone's end among it, which takes pjsua's pools with it.
    pj_pool_release(pool);
    if (status != PJ_SUCCESS) {
        if (force)
            stopActiveCalls(accountId);
    } else {
        // An account whose REGISTER is on its way cannot send its
        // un-REGISTER yet: it is left for that REGISTER's answer below.
        const bool registering = registrationBusy(accountId);
        // The phone ended meanwhile: its accounts went with it.
        if (!m_isValid || !pjsua_acc_is_valid(accountId))
            return Status();
        if (!force && !registering) {
            const pj_status_t request = pjsua_acc_set_registration(accountId, PJ_FALSE);
            W4_LOG_DEBUG("pjsua_acc_set_registration: status = " << request << ", accountId = " << accountId);
            if (request == PJ_SUCCESS) {
                // The loop keeps running its other work meanwhile; a
                // registrar that never answers cannot hold it for good.
                const auto deadline =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(DeregistrationWaitMs);
                const AccountId id = accountId;
                Util::Singleton<MainEventLoop>::shared()->waitFor([this, id, deadline] {
                    return !isRegistered(id) || std::chrono::steady_clock::now() >= deadline;
                });
                if (isRegistered(id))
                    W4_LOG_WARN("No answer to the deregistration of account " << id);
                if (!m_isValid || !pjsua_acc_is_valid(accountId))
                    return Status();
            }
        }
        m_registeredAccounts.erase(accountId);
        // The calls that go on keep the transport, so that their next
        // requests (a BYE) still have their listener: over TLS pjsip opens
        // a connection only from the listener the dialog names.
        const std::vector<std::string> calls = force ? std::vector<std::string>() : ongoingCallsOf(accountId);
        if (registering && w4sua_registrations_busy(accountId)) {
            // Deleted now, the account's REGISTER would still be answered and
            // its binding stay: the account goes once that answer is in. (An
            // un-REGISTER this deregistration sent, still unanswered after
            // its wait, is not awaited: the account is deleted below.)
            W4_LOG_INFO("Account " << accountId << " is deleted once its REGISTER is answered");
            pj_time_val deadline;
            pj_gettickcount(&deadline);
            deadline.sec += W4SUA_REGISTER_ANSWER_WAIT_SEC;
            m_leftAccounts[accountId] = LeftAccount{transportId, calls, deadline};
            if (force)
                stopActiveCalls(accountId);
            return Status();
        }
        status = deleteFromPjsua(accountId, transportId);
        w4sua_provider_forget(accountId);
        if (force)
            stopActiveCalls(accountId);
        if (status == PJ_SUCCESS) {
            // pjsua reports nothing more on a deleted account.
            m_pendingErrors.erase(accountId);
            status = Util::Singleton<PJSIPTransportManager>::shared()->release(transportId, accountId, calls);
        }
    }
    if (status == PJ_SUCCESS)
        return Status();
    return pjStatusToStatus(Status::DeregistrationFailed, status);
}

std::vector<pjsua_call_id> PJSIPEngine::callsOf(const AccountId& accountId) const {
    std::vector<pjsua_call_id> ids(pjsua_call_get_max_count());
    unsigned count = static_cast<unsigned>(ids.size());
    std::vector<pjsua_call_id> ours;
    if (pjsua_enum_calls(ids.data(), &count) != PJ_SUCCESS)
        return ours;
    for (unsigned i = 0; i < count; ++i) {
        pjsua_call_info info;
        if (pjsua_call_get_info(ids[i], &info) == PJ_SUCCESS && info.acc_id == accountId)
            ours.push_back(ids[i]);
    }
    return ours;
}

void PJSIPEngine::stopActiveCalls(const AccountId& accountId) {
    W4_TRACE_ENTRY("accountId = " << accountId);
    std::vector<pjsua_call_id> ids(pjsua_call_get_max_count());
    unsigned count = static_cast<unsigned>(ids.size());
    if (pjsua_enum_calls(ids.data(), &count) != PJ_SUCCESS)
        return;
    for (unsigned i = 0; i < count; ++i) {
        // The info and the call's number, read together: the call is named
        // by its number, which no later call of its id has.
        pjsua_call_info info;
        void* data = nullptr;
        if (w4sua_call_get_info(ids[i], &info, &data) != PJ_SUCCESS || info.acc_id != accountId ||
            info.state == PJSIP_INV_STATE_DISCONNECTED)
            continue;
        // Code 0: pjsua declines a ringing incoming call (603), cancels an
        // outgoing one and ends a confirmed one with BYE; a 200 would answer
        // a ringing call only to end it.
        const std::string sipCallId(info.call_id.ptr, static_cast<std::size_t>(info.call_id.slen));
        pj_bool_t deferred = PJ_FALSE;
        const pj_status_t status = w4sua_call_end(ids[i], data, 0, &deferred);
        // A call that ended meanwhile is left to its end's report. One that
        // could not be ended is still up: it is not reported as ended, as it
        // may yet end or be ended by the client.
        if (status != PJ_SUCCESS && status != PJSIP_ESESSIONTERMINATED)
            W4_LOG_WARN("Call " << ids[i] << " (" << sipCallId << ") of account " << accountId
                                << " could not be ended on deregistration: error " << status << " ("
                                << pjStatusToStatus(Status::Failure, status).details() << ")");
        if (status != PJ_SUCCESS || !deferred)
            continue;
        // The end waits for pjsua's thread: the client hears of it now as
        // pjsua reports it once made (an incoming call declined before it
        // was confirmed, any other call finished); that report finds the
        // call gone.
        const CallId number = callNumber(data);
        const CallEntry* const entry = number > 0 ? callEntry(number) : nullptr;
        if (!entry || entry->pjsuaId != ids[i])
            continue;
        if (info.role == PJSIP_ROLE_UAS && info.state != PJSIP_INV_STATE_CONFIRMED)
            onDeclinedCall(number);
        else
            onFinishedCall(number);
    }
}

Status PJSIPEngine::enableRtcpXr(const AccountId&, const Options::Account&, uint32_t) {
    W4_TRACE_ENTRY("");
    return Status(Status::Failure);
}

Status PJSIPEngine::disableRtcpXr(const AccountId&) {
    W4_TRACE_ENTRY("");
    return Status(Status::Failure);
}

std::vector<std::string> PJSIPEngine::ongoingCallsOf(const AccountId& accountId) const {
    std::vector<std::string> ongoing;
    for (const pjsua_call_id id : callsOf(accountId)) {
        // A call seen disconnected is listed too: its dialog may live on,
        // and the end of its dialog reaches the loop after this (it is
        // handed over once the call is freed, which it is not yet). Those
        // freed already are known to the transport manager until their
        // dialogs end.
        pjsua_call_info info;
        if (pjsua_call_get_info(id, &info) == PJ_SUCCESS)
            ongoing.emplace_back(info.call_id.ptr, static_cast<size_t>(info.call_id.slen));
    }
    return ongoing;
}

namespace {

// The call's dialog ended with its last transaction (from the dialog's
// group lock, on one of pjsip's threads, or while pjsua is destroyed).
void onCallDialogEnded(void* arg) {
    const std::unique_ptr<std::string> sipCallId(static_cast<std::string*>(arg));
    asyncWork([call = *sipCallId] { Util::Singleton<PJSIPTransportManager>::shared()->onCallEnded(call); });
}

} // namespace

void PJSIPEngine::onCallEnded(CallId callId, pjsua_call_id pjsuaId, AccountId accountId,
                              const std::string& sipCallId) {
    W4_TRACE_ENTRY("callId = " << callId << ", pjsuaId = " << pjsuaId << ", accountId = " << accountId
                               << ", sipCallId = " << sipCallId);
    // The transport kept for the call stays until the call's dialog ends:
    // a transaction of the call may still send (the ACK of a re-INVITE
    // answered after the BYE, the BYE's own connection), and pjsip keeps
    // no count of the dialogs and messages that name a listener. Handed
    // over first, so that the loop learns of the end after this. The call
    // id goes with it, queued after the call's earlier reports and ahead of
    // its end's: a request for the call after its end's report is queued
    // finds it gone. The call was noted before this (by makeCall, or by a
    // report queued ahead of this one), so its entry never outlives it.
    const boost::shared_ptr<PJSIPEngine> self = engine();
    asyncWork([self, callId, accountId, sipCallId] {
        if (self && callId > 0)
            self->m_calls.erase(callId);
        Util::Singleton<PJSIPTransportManager>::shared()->onCallDisconnected(accountId, sipCallId);
    });
    auto* arg = new std::string(sipCallId);
    const pj_status_t status = w4sua_dialog_gone_watch(pjsuaId, &onCallDialogEnded, arg);
    if (status != PJ_SUCCESS) {
        W4_LOG_DEBUG("w4sua_dialog_gone_watch: status = " << status << ", pjsuaId = " << pjsuaId);
        onCallDialogEnded(arg);
    }
}

void PJSIPEngine::makeRoomForAccount() {
    // The accounts the client has come first: an account left for its
    // REGISTER's answer gives up its place when pjsua has no account to
    // spare, and its registration, kept on its own, takes back the binding
    // that answer makes. The transport stays open for it meanwhile: a
    // transport slot is not freed this way, and a new account that finds
    // none shares one that fits.
    if (m_leftAccounts.empty())
        return;
    std::vector<w4sua_waiting_account> waiting;
    for (const auto& left : m_leftAccounts)
        waiting.push_back(w4sua_waiting_account{left.first, left.second.deadline});
    w4sua_kept_changes changes;
    w4sua_registrations_make_room(
        waiting,
        [this](pjsua_acc_id accountId, bool kept) {
            const auto left = m_leftAccounts.find(accountId);
            if (kept && left != m_leftAccounts.end()) {
                W4_LOG_INFO("Account " << accountId
                                       << " makes room for a new account; its REGISTER's answer is awaited on its own");
                keepTending(left->second.transportId);
            }
            deleteLeftAccount(accountId, true);
        },
        &changes);
    applyKeptChanges(changes);
}

void PJSIPEngine::makeRoomForTransport(const Options::Account& options) {
    // A registration waiting for its REGISTER's answer holds its transport
    // open, for the un-REGISTER that takes back the binding. When pjsua has
    // no room for another transport and none held fits the new account, one
    // gives its transport up (the registrar may keep that binding): the
    // account left longest for its REGISTER's answer, else the oldest
    // registration kept on its own; only one whose transport then closes.
    const auto transports = Util::Singleton<PJSIPTransportManager>::shared();
    while (PJSIPTransportManager::full() && transports->findFirst(options) == -1) {
        auto left = m_leftAccounts.end();
        for (auto at = m_leftAccounts.begin(); at != m_leftAccounts.end(); ++at)
            if (at->second.calls.empty() && transports->onlyHeldBy(at->second.transportId, at->first) &&
                (left == m_leftAccounts.end() || PJ_TIME_VAL_LT(at->second.deadline, left->second.deadline)))
                left = at;
        w4sua_kept_changes changes;
        if (left != m_leftAccounts.end()) {
            // Its registration client is taken out first, so that deleting
            // the account tries no un-REGISTER pjsip would refuse as busy.
            const AccountId accountId = left->first;
            const int transportId = left->second.transportId;
            const bool kept = w4sua_registrations_keep(accountId, left->second.deadline, &changes);
            W4_LOG_INFO("Account " << accountId << " gives up waiting for its REGISTER's answer to make room");
            deleteLeftAccount(accountId, true);
            if (kept)
                w4sua_registrations_give_up(transportId, &changes);
            applyKeptChanges(changes);
            continue;
        }
        bool freed = false;
        for (const pjsua_transport_id transportId : w4sua_registrations_transports()) {
            if (!transports->onlyHeldBy(transportId, -1))
                continue;
            freed = w4sua_registrations_give_up(transportId, &changes);
            break;
        }
        applyKeptChanges(changes);
        if (!freed)
            return;
    }
}

void PJSIPEngine::tendKeptRegistrations() {
    if (!m_isValid)
        return;
    w4sua_kept_changes changes;
    w4sua_registrations_tend(false, &changes);
    applyKeptChanges(changes);
    if (w4sua_registrations_count() == 0 && m_keptTimer) {
        *m_keptTimer = false;
        m_keptTimer.reset();
    }
}

void PJSIPEngine::keepTending(int transportId) {
    Util::Singleton<PJSIPTransportManager>::shared()->holdForRegistration(transportId);
    if (!m_keptTimer) {
        const boost::shared_ptr<PJSIPEngine> self = engine();
        m_keptTimer = Util::Singleton<MainEventLoop>::shared()->addRepeatingTimer(
            KeptRegistrationTendMs, [self] { self->tendKeptRegistrations(); });
    }
}

pj_status_t PJSIPEngine::deleteFromPjsua(AccountId accountId, int transportId) {
    pj_time_val deadline;
    pj_gettickcount(&deadline);
    deadline.sec += W4SUA_REGISTER_ANSWER_WAIT_SEC;
    bool kept = false;
    w4sua_kept_changes changes;
    const pj_status_t status = w4sua_registrations_delete_account(accountId, deadline, &kept, &changes);
    if (kept)
        keepTending(transportId);
    applyKeptChanges(changes);
    return status;
}

void PJSIPEngine::applyKeptChanges(const w4sua_kept_changes& changes) {
    for (const std::string& warning : changes.warnings)
        W4_LOG_WARN(warning);
    for (const pjsua_transport_id transportId : changes.released)
        Util::Singleton<PJSIPTransportManager>::shared()->registrationEnded(transportId);
}

bool PJSIPEngine::registrationBusy(AccountId accountId) {
    // pjsip's registration client reads busy also while it is still in the
    // callback that reported an answer, which may reach this loop first:
    // that passes at once, a REGISTER on its way does not.
    if (!w4sua_registrations_busy(accountId))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RegistrationSettleMs);
    Util::Singleton<MainEventLoop>::shared()->waitFor([accountId, deadline] {
        return !w4sua_registrations_busy(accountId) || std::chrono::steady_clock::now() >= deadline;
    });
    return w4sua_registrations_busy(accountId);
}

void PJSIPEngine::deleteLeftAccount(AccountId accountId, bool now) {
    if (!m_leftAccounts.count(accountId) || (!now && registrationBusy(accountId)))
        return;
    // Looked up again: the loop ran other work while the answer's report
    // settled.
    const auto left = m_leftAccounts.find(accountId);
    if (left == m_leftAccounts.end())
        return;
    // A binding the answer made is un-REGISTERed as the account is deleted.
    const pj_status_t status = deleteFromPjsua(accountId, left->second.transportId);
    W4_LOG_DEBUG("pjsua_acc_del: status = " << status << ", accountId = " << accountId);
    w4sua_provider_forget(accountId);
    if (status == PJ_SUCCESS) {
        m_pendingErrors.erase(accountId);
        Util::Singleton<PJSIPTransportManager>::shared()->release(left->second.transportId, accountId,
                                                                left->second.calls);
    }
    m_leftAccounts.erase(left);
}

bool PJSIPEngine::isRegistered(AccountId accountId) const {
    return m_registeredAccounts.count(accountId) != 0;
}

void PJSIPEngine::onRegistrationSuccess(AccountId accountId, const std::string& registrarAddress) {
    W4_TRACE_ENTRY("accountId = " << accountId << ", registrarAddress = " << registrarAddress);
    const boost::shared_ptr<PJSIPEngine> self = engine();
    asyncWork([self, accountId] {
        W4_LOG_TRACE("[this = " << self.get() << "] -> (accountId = " << accountId << ")");
        if (self->m_leftAccounts.count(accountId)) {
            self->deleteLeftAccount(accountId);
            return;
        }
        self->m_registeredAccounts.insert(accountId);
    });
    callbacks().onRegistrationSuccess(accountId, registrarAddress);
}

void PJSIPEngine::onRegistrationFailure(AccountId accountId, Status status) {
    W4_TRACE_ENTRY("accountId = " << accountId << ", status = " << status);
    const boost::shared_ptr<PJSIPEngine> self = engine();
    asyncWork([self, accountId] {
        W4_LOG_TRACE("[this = " << self.get() << "] -> (accountId = " << accountId << ")");
        self->m_registeredAccounts.erase(accountId);
        self->deleteLeftAccount(accountId);
    });
    callbacks().onRegistrationFailure(accountId, status);
}

// The calls are in W4PJSIPEngineCalls.cpp.

void PJSIPEngine::refreshActiveCalls() {
    W4_TRACE_ENTRY("");
    if (!m_isValid)
        return;
    w4sua_network_change_handle();
}

// ---- codecs and media settings ----

const Engine::Codecs& PJSIPEngine::codecs() const {
    W4_TRACE_ENTRY("");
    return m_codecs;
}

Status PJSIPEngine::setCodecPriority(const std::string& codec, uint32_t priority) {
    W4_TRACE_ENTRY("codec = " << codec << ", priority = " << priority);
    if (priority > 255)
        priority = 255;
    // pjsua changes every codec whose id starts with the text: the phone
    // hands on only an id as listed here, whole (W4CodecName.h).
    const pj_str_t id = {const_cast<char*>(codec.c_str()), static_cast<pj_ssize_t>(codec.size())};
    const pj_status_t status = pjsua_codec_set_priority(&id, static_cast<pj_uint8_t>(priority));
    if (status != PJ_SUCCESS)
        return pjStatusToStatus(Status::UnableToSetCodecPriority, status);
    retrieveCodecs();
    return Status();
}

uint32_t PJSIPEngine::ptime() const {
    W4_TRACE_ENTRY("");
    return pjsua_get_var()->media_cfg.ptime;
}

Status PJSIPEngine::setPtime(uint32_t value) {
    W4_TRACE_ENTRY("value = " << value);
    if (value == 0)
        return Status(Status::Failure);
    // Asking for the value in force changes nothing and succeeds: the sound
    // port is not reopened for it.
    if (value == ptime())
        return Status();
    pjsua_get_var()->media_cfg.ptime = value;
    callbacks().onPtimeChanged();
    return Status();
}

bool PJSIPEngine::silenceSupression() const {
    W4_TRACE_ENTRY("");
    return pjsua_get_var()->media_cfg.no_vad == 0;
}

Status PJSIPEngine::setSilenceSupression(bool isEnabled) {
    W4_TRACE_ENTRY("isEnabled = " << isEnabled);
    if (isEnabled == silenceSupression())
        return Status();
    pjsua_get_var()->media_cfg.no_vad = isEnabled ? 0 : 1;
    callbacks().onSilenceSupressionChanged();
    return Status();
}

bool PJSIPEngine::autoEchoCancellation() const {
    W4_TRACE_ENTRY("m_echoCancellation = " << m_echoCancellation);
    return m_echoCancellation;
}

Status PJSIPEngine::setAutoEchoCancellation(bool isEnabled) {
    return setAutoEchoCancellation(isEnabled, false);
}

Status PJSIPEngine::setAutoEchoCancellation(bool isEnabled, bool isRestoring) {
    W4_TRACE_ENTRY("isEnabled = " << isEnabled << ", isRestoring = " << isRestoring);
    // The software canceller of the sound port: the audio system's devices
    // have none of their own.
    const pj_status_t status = w4sua_advance_audio_set_ec(isEnabled ? EchoTailMs : 0, 0);
    if (status != PJ_SUCCESS)
        return pjStatusToStatus(Status::Failure, status);
    m_echoCancellation = isEnabled;
    return Status();
}

void PJSIPEngine::applyEchoCancellation() {
    // A newly opened port starts without a canceller.
    if (m_echoCancellation)
        setAutoEchoCancellation(true, true);
}

bool PJSIPEngine::autoGainControl() const {
    W4_TRACE_ENTRY("");
    return false;
}

Status PJSIPEngine::setAutoGainControl(bool isEnabled) {
    W4_TRACE_ENTRY("isEnabled = " << isEnabled);
    return Status(Status::Failure);
}

// ---- audio devices ----

void PJSIPEngine::refreshDevices() {
    W4_TRACE_ENTRY("");
    if (!m_isValid)
        return;
    w4sua_advance_audio_set_no_snd_dev();
    m_devices.clear();
    pjmedia_aud_dev_refresh();
    pjmedia_aud_dev_info records[64];
    unsigned count = PJ_ARRAY_SIZE(records);
    if (w4sua_advance_audio_enum_aud_devs(records, &count) == PJ_SUCCESS) {
        m_devices.resize(count);
        for (unsigned i = 0; i < count; ++i) {
            m_devices[i].deviceId = static_cast<DeviceId>(i);
            m_devices[i].name = records[i].name;
            m_devices[i].isCaptureDevice = records[i].input_count > 0;
            m_devices[i].isPlaybackDevice = records[i].output_count > 0;
            W4_LOG_DEBUG("Device " << m_devices[i]);
        }
    }
    installVolumeHandlers(m_devices);
    restoreActiveDevices();
    applyEchoCancellation();
}

const Engine::Devices& PJSIPEngine::devices() const {
    W4_TRACE_ENTRY("");
    return m_devices;
}

void PJSIPEngine::restoreActiveDevices() {
    W4_TRACE_ENTRY("");
    const std::string capture = m_activeCaptureDeviceName;
    const std::string playback = m_activePlaybackDeviceName;
    m_activeCaptureDeviceName.clear();
    m_activePlaybackDeviceName.clear();
    // Both devices are chosen first and opened together: each open starts the
    // bridge's clock, and each switch after it stops that clock again.
    const int captureIndex = deviceToRestore(capture, true);
    const int playbackIndex = deviceToRestore(playback, false);
    if (captureIndex >= 0 && playbackIndex >= 0 &&
        w4sua_advance_audio_set_snd_dev(captureIndex, playbackIndex) == PJ_SUCCESS) {
        m_activeCaptureDeviceName = deviceName(captureIndex);
        m_activePlaybackDeviceName = deviceName(playbackIndex);
        return;
    }
    // No pair opens together: one side at a time, each falling back to the
    // system's default device on its own.
    w4sua_advance_audio_set_snd_dev(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV);
    for (const DeviceInfo& device : m_devices) {
        if (device.isCaptureDevice && !capture.empty() && device.name == capture && m_activeCaptureDeviceName.empty())
            activateDevice(device.deviceId, true);
        if (device.isPlaybackDevice && !playback.empty() && device.name == playback &&
            m_activePlaybackDeviceName.empty())
            activateDevice(device.deviceId, false);
    }
    if (m_activeCaptureDeviceName.empty())
        activateDefaultDevice(true);
    if (m_activePlaybackDeviceName.empty())
        activateDefaultDevice(false);
}

int PJSIPEngine::deviceToRestore(const std::string& name, bool capture) const {
    for (const DeviceInfo& device : m_devices)
        if ((capture ? device.isCaptureDevice : device.isPlaybackDevice) && !name.empty() && device.name == name)
            return device.deviceId;
    return defaultDevice(capture);
}

int PJSIPEngine::defaultDevice(bool capture) const {
    int index = -1;
    const pj_status_t status =
        capture ? w4sua_audio_dev_ext_get_system_default_in(&index) : w4sua_audio_dev_ext_get_system_default_out(&index);
    if (status == PJ_SUCCESS && index >= 0 && index < static_cast<int>(m_devices.size()) &&
        (capture ? m_devices[index].isCaptureDevice : m_devices[index].isPlaybackDevice))
        return index;
    for (const DeviceInfo& device : m_devices)
        if (capture ? device.isCaptureDevice : device.isPlaybackDevice)
            return device.deviceId;
    return -1;
}

std::string PJSIPEngine::deviceName(int index) {
    pjmedia_aud_dev_info info;
    return pjmedia_aud_dev_get_info(index, &info) == PJ_SUCCESS ? std::string(info.name) : std::string();
}

Status PJSIPEngine::activateDevice(const DeviceId& device, bool capture) {
    W4_TRACE_ENTRY("device = " << device << ", capture = " << capture);
    const bool known = device >= 0 && device < static_cast<DeviceId>(m_devices.size()) &&
                       (capture ? m_devices[device].isCaptureDevice : m_devices[device].isPlaybackDevice);
    if (!known)
        return Status(capture ? Status::WrongCaptureDevice : Status::WrongPlaybackDevice);
    int captureIndex = PJMEDIA_AUD_DEFAULT_CAPTURE_DEV;
    int playbackIndex = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
    w4sua_advance_audio_get_snd_dev(&captureIndex, &playbackIndex);
    // A sound port that did not open is a failure, not a switch.
    const pj_status_t opened = capture ? w4sua_advance_audio_set_snd_dev(device, playbackIndex)
                                       : w4sua_advance_audio_set_snd_dev(captureIndex, device);
    if (opened != PJ_SUCCESS)
        return pjStatusToStatus(Status::UnableToSetAudioDevice, opened);
    applyEchoCancellation();
    (capture ? m_activeCaptureDeviceName : m_activePlaybackDeviceName) = deviceName(device);
    return Status();
}

Result<Engine::DeviceId> PJSIPEngine::activateDefaultDevice(bool capture) {
    W4_TRACE_ENTRY("capture = " << capture);
    const int index = defaultDevice(capture);
    if (index < 0)
        return Result<DeviceId>(Status(capture ? Status::CaptureDeviceNotFound : Status::PlaybackDeviceNotFound));
    // A device that did not open is not the active one.
    const Status activated = activateDevice(index, capture);
    if (!activated.isSuccess())
        return Result<DeviceId>(activated);
    Result<DeviceId> result;
    result = index;
    return result;
}

Result<Engine::DeviceId> PJSIPEngine::activeDevice(bool capture) {
    W4_TRACE_ENTRY("capture = " << capture);
    const std::string& name = capture ? m_activeCaptureDeviceName : m_activePlaybackDeviceName;
    if (name.empty())
        return activateDefaultDevice(capture);
    int captureIndex = -1;
    int playbackIndex = -1;
    w4sua_advance_audio_get_snd_dev(&captureIndex, &playbackIndex);
    const int index = capture ? captureIndex : playbackIndex;
    if (index < 0)
        return Result<DeviceId>(Status(capture ? Status::CaptureDeviceNotFound : Status::PlaybackDeviceNotFound));
    Result<DeviceId> result;
    result = index;
    return result;
}

Status PJSIPEngine::activateCaptureDevice(const DeviceId& device) {
    return activateDevice(device, true);
}

Status PJSIPEngine::activatePlaybackDevice(const DeviceId& device) {
    return activateDevice(device, false);
}

Result<Engine::DeviceId> PJSIPEngine::activeCaptureDevice() {
    return activeDevice(true);
}

Result<Engine::DeviceId> PJSIPEngine::activePlaybackDevice() {
    return activeDevice(false);
}

Result<bool> PJSIPEngine::isCaptureDeviceMuted(const DeviceId& device) const {
    W4_TRACE_ENTRY("device = " << device);
    bool muted = false;
    const pj_status_t status = w4sua_audio_dev_ext_is_input_muted(device, &muted);
    if (status != PJ_SUCCESS)
        return Result<bool>(deviceStatus(Status::UnableToMuteDevice, status));
    Result<bool> result;
    result = muted;
    return result;
}

Result<bool> PJSIPEngine::isPlaybackDeviceMuted(const DeviceId& device) const {
    W4_TRACE_ENTRY("device = " << device);
    bool muted = false;
    const pj_status_t status = w4sua_audio_dev_ext_is_output_muted(device, &muted);
    if (status != PJ_SUCCESS)
        return Result<bool>(deviceStatus(Status::UnableToMuteDevice, status));
    Result<bool> result;
    result = muted;
    return result;
}

Status PJSIPEngine::muteCaptureDevice(const DeviceId& device, bool muteFlag) {
    W4_TRACE_ENTRY("device = " << device << ", muteFlag = " << muteFlag);
    const pj_status_t status = w4sua_audio_dev_ext_set_input_mute(device, muteFlag);
    return status == PJ_SUCCESS ? Status() : deviceStatus(Status::UnableToMuteDevice, status);
}

Status PJSIPEngine::mutePlaybackDevice(const DeviceId& device, bool muteFlag) {
    W4_TRACE_ENTRY("device = " << device << ", muteFlag = " << muteFlag);
    const pj_status_t status = w4sua_audio_dev_ext_set_output_mute(device, muteFlag);
    return status == PJ_SUCCESS ? Status() : deviceStatus(Status::UnableToMuteDevice, status);
}

Result<uint32_t> PJSIPEngine::getCaptureDeviceVolume(const DeviceId& device) const {
    W4_TRACE_ENTRY("device = " << device);
    unsigned volume = 0;
    const pj_status_t status = w4sua_audio_dev_ext_get_input_volume(device, &volume);
    if (status != PJ_SUCCESS)
        return Result<uint32_t>(deviceStatus(Status::UnableToSetVolume, status));
    Result<uint32_t> result;
    result = volume;
    return result;
}

Result<uint32_t> PJSIPEngine::getPlaybackDeviceVolume(const DeviceId& device) const {
    W4_TRACE_ENTRY("device = " << device);
    unsigned volume = 0;
    const pj_status_t status = w4sua_audio_dev_ext_get_output_volume(device, &volume);
    if (status != PJ_SUCCESS)
        return Result<uint32_t>(deviceStatus(Status::UnableToSetVolume, status));
    Result<uint32_t> result;
    result = volume;
    return result;
}

Status PJSIPEngine::setCaptureDeviceVolume(const DeviceId& device, uint32_t volume) {
    W4_TRACE_ENTRY("device = " << device << ", volume = " << volume);
    const pj_status_t status = w4sua_audio_dev_ext_set_input_volume(device, volume);
    return status == PJ_SUCCESS ? Status() : deviceStatus(Status::UnableToSetVolume, status);
}

Status PJSIPEngine::setPlaybackDeviceVolume(const DeviceId& device, uint32_t volume) {
    W4_TRACE_ENTRY("device = " << device << ", volume = " << volume);
    const pj_status_t status = w4sua_audio_dev_ext_set_output_volume(device, volume);
    return status == PJ_SUCCESS ? Status() : deviceStatus(Status::UnableToSetVolume, status);
}

} // namespace W4
