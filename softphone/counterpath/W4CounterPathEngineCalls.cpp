// The counterpath engine: accounts, calls and call-quality reports.
#include "W4CounterPathEngine.h"

#include <cctype>

#include "W4AccountOptions.h"
#include "W4CounterPathEngineService.h"
#include "W4Log.h"
#include "W4Util.h"

namespace W4 {

namespace {

// Any protocol other than UDP, TCP or TLS leaves the choice of transport to the SDK.
CpSdk::TransportType toCpTransport(Options::Transport::Protocol protocol) {
    switch (protocol) {
    case Options::Transport::Protocol::UDP: return CpSdk::TransportUdp;
    case Options::Transport::Protocol::TCP: return CpSdk::TransportTcp;
    case Options::Transport::Protocol::TLS: return CpSdk::TransportTls;
    default: return CpSdk::TransportAuto;
    }
}

} // namespace

// Builds the SIP account and conversation settings from the options and asks the service to create
// the account. The returned SDK handle becomes the account id.
Result<Engine::AccountId> CounterPathEngine::createAccount(const Options::Account& options) {
    W4_TRACE_ENTRY("options = " << options);
    CpSdk::AccountSettings settings;
    settings.userAgent = "Talvo Softphone CounterPath 1.4090.0, SDK " + CounterPathEngineService::version();
    // The SDK's automatic retry is off, registration retries are limited to 5, and the retry list
    // holds a single entry, a 407 answer to REGISTER.
    settings.autoRetry = false;
    settings.sipTransportType = toCpTransport(options.m_protocol);
    settings.registrationRetryLimit = 5;
    settings.username = options.m_username;
    settings.domain = options.m_domain;
    settings.password = options.m_password;
    settings.keepAliveMode = 1;
    // Only TLS accounts are given the CA list file.
    if (options.m_protocol == Options::Transport::Protocol::TLS)
        settings.tlsCaListFile = Util::CAListFile().string();
    settings.retryResponses.clear();
    settings.retryResponses.push_back(CpSdk::RetryResponse{"REGISTER", 407});
    // Port ranges are optional. Without one, the SDK's own defaults stay.
    if (options.m_sipPortRange) {
        settings.minSipPort = options.m_sipPortRange->minPort();
        settings.maxSipPort = options.m_sipPortRange->maxPort();
        W4_LOG_DEBUG("account options: minSipPort = " << settings.minSipPort
                                                      << ", maxSipPort = " << settings.maxSipPort);
    }
    // A proxy, when given, becomes the outbound proxy.
    if (!options.m_proxy.empty()) {
        settings.outboundProxy = options.m_proxy;
        settings.useOutbound = true;
    }
    CpSdk::ConversationSettings conversation;
    if (options.m_rtpPortRange) {
        conversation.minRtpPortAudio = options.m_rtpPortRange->minPort();
        conversation.maxRtpPortAudio = options.m_rtpPortRange->maxPort();
        W4_LOG_DEBUG("account options: min audio rtp port = " << conversation.minRtpPortAudio
                                                              << ", max audio rtp port = "
                                                              << conversation.maxRtpPortAudio);
    }
    const Result<CpSdk::AccountHandle> created = m_service->createAccount(settings, conversation);
    Result<AccountId> result;
    // The result always carries the service's status. It gets a value only when that status is
    // success and a handle came back.
    result = created.status();
    if (created.status().isSuccess() && created.hasValue())
        result = static_cast<AccountId>(created.get());
    // RTCP-XR is switched on right after creation when the options ask for it. Its status is not
    // merged into the returned result.
    if (result.status().isSuccess() && result.hasValue() && options.m_rtcpXr.isEnabled)
        enableRtcpXr(result.get(), options, options.m_rtcpXr.interval);
    return result;
}

Status CounterPathEngine::registerAccount(const AccountId& accountId) {
    W4_TRACE_ENTRY("accountId = " << accountId);
    return m_service->registerAccount(static_cast<CpSdk::AccountHandle>(accountId));
}

Status CounterPathEngine::deregisterAccount(const AccountId& accountId, bool force) {
    W4_TRACE_ENTRY("accountId = " << accountId << ", force = " << force);
    return m_service->deregisterAccount(static_cast<CpSdk::AccountHandle>(accountId), force);
}

Status CounterPathEngine::enableRtcpXr(const AccountId& accountId, const Options::Account& settings,
                                       uint32_t interval) {
    W4_TRACE_ENTRY("accountId = " << accountId << ", settings = " << settings << ", interval = " << interval);
    CpSdk::CallQualityReporterConfig config;
    config.accountId = static_cast<CpSdk::AccountHandle>(accountId);
    config.reportingServiceSipUri = "sip:" + settings.m_username + "@" + settings.m_domain;
    config.reportingIntervalSeconds = interval;
    config.ignoreFailures = true;
    return m_service->enableRtcpXR(config.accountId, config);
}

Status CounterPathEngine::disableRtcpXr(const AccountId& accountId) {
    W4_TRACE_ENTRY("accountId = " << accountId);
    return m_service->disableRtcpXR(static_cast<CpSdk::AccountHandle>(accountId));
}

// ---------------------------------------------------------------- calls

Status CounterPathEngine::acceptCall(const CallId& callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    // Call and account ids are SDK handles cast back to their SDK types, so only ids that came
    // from this engine are meaningful here.
    return m_service->acceptCall(static_cast<CpSdk::ConversationHandle>(callId));
}

Status CounterPathEngine::hangupCall(const CallId& callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    return m_service->hangupCall(static_cast<CpSdk::ConversationHandle>(callId));
}

Status CounterPathEngine::rejectCall(const CallId& callId, uint32_t reason) {
    W4_TRACE_ENTRY("callId = " << callId << ", reason = " << reason);
    return m_service->rejectCall(static_cast<CpSdk::ConversationHandle>(callId), reason);
}

// The character is upper-cased first, so 'b' maps like 'B' to 13. Digits map to 0 through 9, '*'
// to 10, '#' to 11, and 'A' through 'D' to 12 through 15.
boost::optional<uint32_t> CounterPathEngine::dtmfTone(char character) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    if (c >= '0' && c <= '9')
        return static_cast<uint32_t>(c - '0');
    if (c == '*')
        return 10u;
    if (c == '#')
        return 11u;
    if (c >= 'A' && c <= 'D')
        return static_cast<uint32_t>(12 + (c - 'A'));
    return boost::none;
}

Status CounterPathEngine::sendDtmf(const CallId& callId, const std::string& data) {
    W4_TRACE_ENTRY("callId = " << callId << ", data = " << data);
    W4_LOG_DEBUG("sending dtmf to call " << callId);
    // The request's tones go to the SDK together: taken whole, or refused
    // whole with why.
    std::vector<uint32_t> tones;
    // Characters without a tone, such as spaces, are dropped instead of refusing the whole
    // request.
    for (char character : data) {
        const boost::optional<uint32_t> tone = dtmfTone(character);
        if (tone)
            tones.push_back(*tone);
    }
    // With nothing left to send, the service is not called and a default Status is returned.
    if (tones.empty())
        return Status();
    return m_service->sendDtmf(static_cast<CpSdk::ConversationHandle>(callId), tones);
}

// Always fails with OutgoingCallCreationFailed, and the callee is not read.
Result<Engine::CallInfo> CounterPathEngine::makeCall(const AccountId& accountId, const Options::Callee&) {
    W4_TRACE_ENTRY("accountId = " << accountId);
    return Result<CallInfo>(Status(Status::OutgoingCallCreationFailed));
}

// These handlers pass the service's reports unchanged to the Engine callbacks.
void CounterPathEngine::onIncomingCall(CallInfo info) {
    W4_TRACE_ENTRY("info = " << info);
    callbacks().onIncomingCall(info);
}

void CounterPathEngine::onAcceptedCall(CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    callbacks().onAcceptedCall(callId);
}

void CounterPathEngine::onRingingCall(CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    callbacks().onRingingCall(callId);
}

void CounterPathEngine::onDeclinedCall(CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    callbacks().onDeclinedCall(callId);
}

void CounterPathEngine::onFinishedCall(CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
    callbacks().onFinishedCall(callId);
}

void CounterPathEngine::onFailedCall(CallId callId, const Status& reason) {
    W4_TRACE_ENTRY("callId = " << callId << ", reason = " << reason);
    // Without a failed-call handler, the failure is reported as a finished call, so the listener
    // still sees the call end.
    if (callbacks().onFailedCall)
        callbacks().onFailedCall(callId, reason);
    else
        callbacks().onFinishedCall(callId);
}

} // namespace W4
