// The counterpath engine: life cycle, registration, codecs and media settings.
#include "W4CounterPathEngine.h"

#include "W4CounterPathEngineService.h"
#include "W4EnvironmentManager.h"
#include "W4Log.h"
#include "W4Singleton.h"

namespace W4 {

namespace {

const bool registered = [] {
    EnvironmentManager::registerEngine(Engine::CounterPath, [](Engine::Callbacks callbacks) {
        return boost::shared_ptr<Engine>(Util::InitableSingleton<CounterPathEngine>::create(callbacks));
    });
    return true;
}();

} // namespace

CounterPathEngine::CounterPathEngine(Callbacks callbacks) : Engine(std::move(callbacks)) {
    W4_TRACE_ENTRY("");
}

// A running service stays: the SDK's handlers and the pump may still reach
// it at process exit. Once destroy() has joined the pump's loop and released
// the phone, nothing can, and it goes with the engine.
CounterPathEngine::~CounterPathEngine() {
    W4_TRACE_ENTRY("");
    if (m_service && !m_service->isValid())
        delete m_service;
}

void CounterPathEngine::initialize(const VariantMap&) {
    W4_TRACE_ENTRY("");
    if (!m_service)
        m_service = new CounterPathEngineService();
    m_service->initialize();
    // The service's monitor decides when a change of the network is handled,
    // for this engine as for the other: the SDK is told then, and an account
    // whose registration was lost registers again.
    if (m_networkListenerId == 0)
        m_networkListenerId =
            Util::Singleton<Network::Monitor>::shared()->addEventListener(callbacks().onNetworkChanged);
    setSilenceSupression(false);
    setAutoEchoCancellation(true);
    setAutoGainControl(false);
    retrieveCodecs();
}

void CounterPathEngine::destroy() {
    W4_TRACE_ENTRY("");
    if (m_networkListenerId != 0) {
        Util::Singleton<Network::Monitor>::shared()->removeEventListener(m_networkListenerId);
        m_networkListenerId = 0;
    }
    if (m_service)
        m_service->destroy();
}

bool CounterPathEngine::isValid() {
    return m_service && m_service->isValid();
}

const std::string& CounterPathEngine::phoneState() const {
    static const std::string state;
    return state;
}

// ---------------------------------------------------------------- reports

void CounterPathEngine::onRegistrationSuccess(CpSdk::AccountHandle account) {
    W4_TRACE_ENTRY("account = " << account);
    callbacks().onRegistrationSuccess(static_cast<AccountId>(account), std::string());
}

void CounterPathEngine::onRegistrationFailure(CpSdk::AccountHandle account, Status status) {
    W4_TRACE_ENTRY("account = " << account << ", status = " << status);
    callbacks().onRegistrationFailure(static_cast<AccountId>(account), status);
}

// ---------------------------------------------------------------- codecs

void CounterPathEngine::retrieveCodecs() {
    W4_TRACE_ENTRY("");
    std::vector<CpSdk::AudioCodecInfo> list;
    const Status status = m_service->getCodecs(list);
    if (!status.isSuccess()) {
        // The list stays as it was; the phone offers no codec to change.
        W4_LOG_ERROR("Unable to read the codecs: " << status);
        return;
    }
    m_codecs.clear();
    m_codecIds.clear();
    for (const auto& codec : list) {
        if (!codec.enabled)
            continue;
        CodecInfo info;
        info.codec = codec.codecName;
        info.priority = static_cast<uint32_t>(codec.priority);
        info.clockRate = static_cast<uint32_t>(codec.sampleRate);
        m_codecs.push_back(info);
        m_codecIds[codec.codecName] = static_cast<uint32_t>(codec.id);
    }
}

const Engine::Codecs& CounterPathEngine::codecs() const {
    return m_codecs;
}

Status CounterPathEngine::setCodecPriority(const std::string& codec, uint32_t priority) {
    W4_TRACE_ENTRY("codec = " << codec << ", priority = " << priority);
    // The phone hands on only a name it listed (W4CodecName.h).
    const auto id = m_codecIds.find(codec);
    if (id == m_codecIds.end())
        return Status(Status::UnableToSetCodecPriority);
    for (auto& info : m_codecs)
        if (info.codec == codec) {
            info.priority = priority;
            break;
        }
    return m_service->setCodecPriority(id->second, priority);
}

// ---------------------------------------------------------------- media settings

uint32_t CounterPathEngine::ptime() const {
    return 0;
}

Status CounterPathEngine::setPtime(uint32_t value) {
    W4_TRACE_ENTRY("value = " << value);
    return Status();
}

bool CounterPathEngine::silenceSupression() const {
    return m_silenceSupression;
}

Status CounterPathEngine::setSilenceSupression(bool isEnabled) {
    W4_TRACE_ENTRY("isEnabled = " << isEnabled);
    m_silenceSupression = isEnabled;
    return m_service->setSilenceSupression(isEnabled ? CpSdk::VadAggressive : CpSdk::VadOff);
}

bool CounterPathEngine::autoEchoCancellation() const {
    return m_autoEchoCancellation;
}

Status CounterPathEngine::setAutoEchoCancellation(bool isEnabled) {
    W4_TRACE_ENTRY("isEnabled = " << isEnabled);
    m_autoEchoCancellation = isEnabled;
    return m_service->setAutoEchoCancellation(isEnabled ? CpSdk::EchoAggressive : CpSdk::EchoOff);
}

bool CounterPathEngine::autoGainControl() const {
    return m_autoGainControl;
}

Status CounterPathEngine::setAutoGainControl(bool isEnabled) {
    W4_TRACE_ENTRY("isEnabled = " << isEnabled);
    m_autoGainControl = isEnabled;
    CpSdk::GainSettings settings;
    settings.rxConfig.mode = isEnabled ? 1 : 0;
    settings.rxConfig.targetLevelDb = -3;
    settings.rxConfig.compressionGainDb = 9;
    settings.txConfig = settings.rxConfig;
    settings.limiter = true;
    settings.factor = 1.0f;
    return m_service->setAutoGainControl(settings);
}

void CounterPathEngine::refreshActiveCalls() {
    W4_TRACE_ENTRY("");
    if (m_service)
        m_service->handleNetworkChange();
}

} // namespace W4
