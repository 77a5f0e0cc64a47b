/*
 * Connects the CounterPath SDK to the counterpath engine. initialize creates the SDK phone and its
 * managers, then adds a 300 ms repeating timer on the counterpath event loop that pumps each SDK
 * part, so the SDK's handler callbacks run on that loop's thread. Operations called from the main
 * loop first check m_valid and then call the SDK. Queries for codecs, devices, volume and
 * deregistration clear or watch a slot under m_answersMutex, prompt the SDK, and block on
 * m_answered until a handler fills the slot or AnswerTimeout passes. The conversation handlers
 * record encryption, connect and end times and recent ends under the same mutex, which lets call
 * operations tell an end that crossed their request from a real failure. destroy stops the loop,
 * disarms the pump and releases the phone, so it belongs after initialize.
 */
#include "W4CounterPathEngineService.h"

#include <boost/make_shared.hpp>

#include "W4BaseEventLoop.h"
#include "W4CounterPathEngine.h"
#include "W4CounterPathLogger.h"
#include "W4CounterPathPrint.h"
#include "W4Log.h"
#include "W4Singleton.h"

namespace W4 {

namespace {

// The loop whose timer runs pump, and through it every SDK handler in this file.
typedef BaseEventLoop<__CounterPathEventLoop> CounterPathEventLoop;

// All bits set, the largest uint32_t; passed to each process() call in pump.
const uint32_t ProcessAll = 0xFFFFFFFFu;

// The SIP status of a declined call.
const uint32_t DeclineCode = 603;

// How long an ended conversation is remembered: far longer than its end's
// event takes to reach the client's call.
const std::chrono::seconds EndedKept(60);

// The engine, while it exists and is valid; the SDK's events are dropped
// otherwise.
boost::shared_ptr<CounterPathEngine> validEngine() {
    // Both a missing instance and one whose isValid() is false give an empty pointer, which each
    // handler takes as a reason to skip the engine.
    const auto engine = Util::InitableSingleton<CounterPathEngine>::instance();
    if (!engine || !engine->isValid())
        return boost::shared_ptr<CounterPathEngine>();
    return engine;
}

// Details default to empty, as registerAccount's failure has.
Status failure(const std::string& details = std::string()) {
    return Status(Status::Failure, details);
}

// What an operation answers once the SDK has been shut down.
Status notRunning() {
    return failure("The SDK is not running");
}

} // namespace

// The number waitForAnswer puts in its log line: "within 5000 ms".
const std::chrono::milliseconds CounterPathEngineService::AnswerTimeout(5000);

CounterPathEngineService::CounterPathEngineService() {
    W4_TRACE_ENTRY("");
}

CounterPathEngineService::~CounterPathEngineService() {
    W4_TRACE_ENTRY("");
}

// ---------------------------------------------------------------- life cycle

void CounterPathEngineService::initialize() {
    W4_TRACE_ENTRY("");
    // The interfaces are fetched in this order: the media manager and the account, conversation
    // and quality managers from the phone, and audio from the media manager once its stack is
    // initialized.
    m_phone = CpSdk::Phone::create();
    m_phone->setLogger(&CounterPath::phoneLogger(), true);
    // The phone watches no network of its own: the service's monitor tells
    // it of every change it handles.
    m_phone->initialize(this, false);
    m_mediaManager = CpSdk::MediaManager::getInterface(m_phone);
    m_mediaManager->initializeMediaStack();
    m_mediaManager->setRtcpEnabled(1);
    m_mediaManager->setSymmetricRtp(1);
    m_mediaManager->setQosMarking(1);
    m_audio = CpSdk::Audio::getInterface(m_mediaManager);
    m_accountManager = CpSdk::AccountManager::getInterface(m_phone);
    m_conversationManager = CpSdk::ConversationManager::getInterface(m_phone);
    m_callQualityManager = CpSdk::CallQualityManager::getInterface(m_phone);
    // Only the audio handler is set here; account and conversation handlers are set per account in
    // createAccount.
    m_audio->setHandler(this);
    // From here on, the public operations reach the SDK instead of answering notRunning.
    m_valid = true;
    // The returned flag is what pump checks; the lambda holds this, so the loop has to stop before
    // the service goes, which destroy does first.
    m_pumpTimer = Util::Singleton<CounterPathEventLoop>::shared()->addRepeatingTimer(300, [this] { pump(); });
}

void CounterPathEngineService::destroy() {
    W4_TRACE_ENTRY("");
    // The pump's flag is read on the loop's thread: it is cleared once that
    // thread has ended, and the pump runs no more from then on.
    Util::Singleton<CounterPathEventLoop>::shared()->destroy();
    if (m_pumpTimer)
        *m_pumpTimer = false;
    // Cleared before the phone is released, so operations called meanwhile answer notRunning
    // instead of using the released interfaces.
    m_valid = false;
    if (m_phone) {
        m_phone->setLogger(&CounterPath::phoneLogger(), false);
        // The interface pointers below came from this phone, so they are nulled with it.
        CpSdk::Phone::release(m_phone);
    }
    m_phone = nullptr;
    m_audio = nullptr;
    m_mediaManager = nullptr;
    m_accountManager = nullptr;
    m_conversationManager = nullptr;
    // Released with the phone, like the others.
    m_callQualityManager = nullptr;
    // Only handles remain; disableRtcpXR later finds no entry and destroys nothing.
    m_callQualityReporters.clear();
}

bool CounterPathEngineService::isValid() const {
    return m_valid;
}

void CounterPathEngineService::handleNetworkChange() {
    W4_TRACE_ENTRY("");
    // Before initialize and after destroy the change is ignored.
    if (m_valid && m_phone)
        m_phone->handleNetworkChange();
}

const std::string& CounterPathEngineService::version() {
    return CpSdk::Phone::getVersion();
}

void CounterPathEngineService::pump() {
    // Empty before initialize has added the timer and false after destroy; in either case nothing
    // is processed.
    if (!m_pumpTimer || !*m_pumpTimer)
        return;
    // Each part is processed in turn; the handlers' callbacks come out of these calls on the
    // loop's thread.
    if (m_phone)
        m_phone->process(ProcessAll);
    if (m_accountManager)
        m_accountManager->process(ProcessAll);
    if (m_mediaManager)
        m_mediaManager->process(ProcessAll);
    if (m_audio)
        m_audio->process();
}

Status CounterPathEngineService::waitForAnswer(const std::string& question, const std::function<bool()>& ready,
                                               std::unique_lock<std::mutex>& lock) {
    // The lock has to be held on entry. wait_for with a predicate checks ready first, so an answer
    // that arrived before the wait counts at once, and spurious wakes are checked again. On
    // success a default Status is returned.
    if (m_answered.wait_for(lock, AnswerTimeout, ready))
        return Status();
    W4_LOG_ERROR("The SDK did not answer the " << question << " within " << AnswerTimeout.count() << " ms");
    return failure("The SDK did not answer the " + question + " in time");
}

// ---------------------------------------------------------------- codecs and media settings

Status CounterPathEngineService::getCodecs(std::vector<CpSdk::AudioCodecInfo>& codecs) {
    W4_TRACE_ENTRY("");
    if (!m_valid)
        return notRunning();
    std::unique_lock<std::mutex> lock(m_answersMutex);
    // Clearing first means a list left by an earlier or unasked update is not taken as this
    // query's answer.
    m_codecList = boost::none;
    // Unlocked around the SDK call, so the call does not run with the mutex held; an answer that
    // lands before the relock satisfies the predicate at once.
    lock.unlock();
    m_audio->queryCodecList();
    lock.lock();
    const Status status = waitForAnswer("codec query", [this] { return !!m_codecList; }, lock);
    // On timeout the caller's vector is left as it was.
    if (status.isSuccess())
        codecs = *m_codecList;
    return status;
}

Status CounterPathEngineService::setCodecPriority(uint32_t codecId, uint32_t priority) {
    W4_TRACE_ENTRY("codecId = " << codecId << ", priority = " << priority);
    if (!m_valid)
        return notRunning();
    // The SDK's return value is not checked: once running, this always reports success.
    m_audio->setCodecPriority(codecId, priority);
    return Status();
}

Status CounterPathEngineService::setSilenceSupression(CpSdk::VadMode mode) {
    W4_TRACE_ENTRY("mode = " << mode);
    if (!m_valid)
        return notRunning();
    m_audio->setVadMode(0, mode);
    return Status();
}

Status CounterPathEngineService::setAutoEchoCancellation(CpSdk::EchoCancellationMode mode) {
    W4_TRACE_ENTRY("mode = " << mode);
    if (!m_valid)
        return notRunning();
    m_audio->setEchoCancellationMode(0, mode);
    return Status();
}

Status CounterPathEngineService::setAutoGainControl(const CpSdk::GainSettings& settings) {
    W4_TRACE_ENTRY("settings = " << settings);
    if (!m_valid)
        return notRunning();
    m_audio->setGainSettings(settings);
    return Status();
}

// ---------------------------------------------------------------- accounts

Result<CpSdk::AccountHandle> CounterPathEngineService::createAccount(CpSdk::AccountSettings accountSettings,
                                                                     CpSdk::ConversationSettings conversationSettings) {
    W4_TRACE_ENTRY("accountSettings = " << accountSettings << ", conversationSettings = " << conversationSettings);
    if (!m_valid)
        return Result<CpSdk::AccountHandle>(Status(Status::AccountCreationFailed, notRunning().details()));
    const CpSdk::AccountHandle handle = m_accountManager->create();
    // Whatever the caller set is overwritten with 2.
    accountSettings.natTraversalMode = 2;
    bool created = false;
    // Each step runs only if the one before returned 0; any nonzero result leaves created false
    // and reaches the cleanup below.
    if (m_accountManager->configure(handle, accountSettings) != 0) {
        W4_LOG_ERROR("unable to configure settings for account: " << handle);
        W4_LOG_ERROR("unable to set handler for account: " << handle);
    } else if (m_accountManager->apply(handle) != 0) {
        W4_LOG_ERROR("unable to set handler for account: " << handle);
    } else if (m_accountManager->setHandler(handle, this) != 0) {
    } else {
        // Conversation defaults and the conversation handler are per account; created becomes true
        // only when that handler is set.
        m_conversationManager->setDefaultSettings(handle, conversationSettings);
        created = m_conversationManager->setHandler(handle, this) == 0;
    }
    if (!created) {
        W4_LOG_ERROR("unable to create new account");
        // The half-made account would stay in the SDK for good.
        m_accountManager->destroy(handle);
        return Result<CpSdk::AccountHandle>(Status(Status::AccountCreationFailed));
    }
    W4_LOG_DEBUG("created new account: " << handle);
    return Result<CpSdk::AccountHandle>(handle);
}

Status CounterPathEngineService::registerAccount(CpSdk::AccountHandle account) {
    W4_TRACE_ENTRY("account = " << account);
    if (!m_valid)
        return notRunning();
    // This only starts registration; its outcome arrives later through onAccountStatusChanged.
    return m_accountManager->enable(account) != 0 ? failure() : Status();
}

Status CounterPathEngineService::deregisterAccount(CpSdk::AccountHandle account, bool force) {
    W4_TRACE_ENTRY("account = " << account << ", force = " << force);
    if (!m_valid)
        return notRunning();
    // For example, a result of 5 gives a failure reading "(code 5)"; NotFound is instead treated
    // as success.
    const int result = m_accountManager->disable(account, force);
    const bool disabled = result == CpSdk::Ok;
    Status status;
    if (result == CpSdk::NotFound) {
        // Its registration already ended (failed, or the helper went):
        // there is nothing to end.
        W4_LOG_INFO("Account " << account << " has no registration to end");
    } else if (!disabled) {
        status = failure("The SDK could not end the registration (code " + std::to_string(result) + ")");
    }
    // A forced deregistration (the service's end, a client gone) does not
    // wait for the registrar: the SDK un-REGISTERs the account by itself,
    // also once it is destroyed, and gives up what cannot be sent when the
    // phone ends; waiting here would hold the service's end for as long as
    // the network is down.
    if (disabled && !force) {
        std::unique_lock<std::mutex> lock(m_answersMutex);
        // Satisfied once onAccountStatusChanged erases the account on a failed status such as
        // Unregistered; an account that was never inserted satisfies it at once.
        status = waitForAnswer("deregistration", [this, account] { return !m_registeredAccounts.count(account); },
                               lock);
        // The account is destroyed below whatever the SDK said.
        m_registeredAccounts.erase(account);
    }
    // Runs on every path, including a failed disable or a timed-out wait.
    m_accountManager->destroy(account);
    // A reporter of a destroyed account would report for nobody.
    disableRtcpXR(account);
    return status;
}

int CounterPathEngineService::onAccountStatusChanged(CpSdk::AccountHandle account,
                                                     const CpSdk::AccountStatusChangedEvent& event) {
    W4_TRACE_ENTRY("account = " << account << ", event = " << event);
    const auto engine = validEngine();
    if (!engine)
        return 0;
    // WaitingToRetry counts as failed only for a certificate failure or a 408; the other retry
    // states are left to the SDK and reported to nobody.
    const bool failed =
        event.accountStatus == CpSdk::StatusUnregistered ||
        (event.accountStatus == CpSdk::StatusWaitingToRetry &&
         (event.statusText == "Certificate validation failure" || event.signalingStatusCode == 408));
    // Unregistering keeps the account in the set, so a deregistration wait goes on until
    // Unregistered arrives.
    if (event.accountStatus == CpSdk::StatusRegistered || event.accountStatus == CpSdk::StatusUnregistering) {
        std::lock_guard<std::mutex> lock(m_answersMutex);
        m_registeredAccounts.insert(account);
    } else if (failed) {
        std::lock_guard<std::mutex> lock(m_answersMutex);
        m_registeredAccounts.erase(account);
        // Only this branch notifies, because only erasure can satisfy the deregistration wait.
        m_answered.notify_all();
    }
    if (event.accountStatus == CpSdk::StatusRegistered) {
        engine->onRegistrationSuccess(account);
    } else if (failed) {
        Status failure(Status::RegistrationFailed, event.statusText);
        failure.setCredentialsRefused(event.reason == 4);
        engine->onRegistrationFailure(account, failure);
        m_accountManager->disable(account, true);
    }
    return 0;
}

int CounterPathEngineService::onError(CpSdk::AccountHandle account, const CpSdk::AccountErrorEvent& event) {
    W4_TRACE_ENTRY("account = " << account << ", event = " << event);
    // Reported as a registration failure, but m_registeredAccounts is untouched and no waiter is
    // woken.
    if (const auto engine = validEngine())
        engine->onRegistrationFailure(account, Status(Status::RegistrationFailed, event.errorText));
    return 0;
}

int CounterPathEngineService::onError(const std::string& sourceModule, const CpSdk::PhoneErrorEvent& event) {
    // Phone errors are only traced.
    W4_TRACE_ENTRY("sourceModule = " << sourceModule << ", event = " << event);
    return 0;
}

// ---------------------------------------------------------------- calls

Status CounterPathEngineService::acceptCall(CpSdk::ConversationHandle conversation) {
    W4_TRACE_ENTRY("conversation = " << conversation);
    if (!m_valid)
        return notRunning();
    CpSdk::MediaInfo media;
    media.mediaType = CpSdk::MediaAudio;
    media.direction = 1;
    media.videoRole = 0;
    {
        std::lock_guard<std::mutex> lock(m_answersMutex);
        // For a conversation onNewConversation never saw, operator[] adds a false entry, so the
        // answer is offered unencrypted.
        if (m_encryptedConversations[conversation]) {
            media.encryption.mode = CpSdk::EncryptionSrtp;
            media.encryption.secure = true;
        }
    }
    m_conversationManager->configureMedia(conversation, media);
    // The result goes through endResult, so accepting a conversation the caller has just ended
    // still reports success.
    return endResult(conversation, m_conversationManager->accept(conversation));
}

Status CounterPathEngineService::hangupCall(CpSdk::ConversationHandle conversation) {
    W4_TRACE_ENTRY("conversation = " << conversation);
    if (!m_valid)
        return notRunning();
    return endResult(conversation, m_conversationManager->end(conversation));
}

Status CounterPathEngineService::endResult(CpSdk::ConversationHandle conversation, int result) {
    if (result == CpSdk::Ok)
        return Status();
    if (result == CpSdk::NotFound) {
        // The caller's CANCEL or BYE crossed the client's request: the SDK
        // has dropped the conversation, and the end it reported follows.
        std::lock_guard<std::mutex> lock(m_answersMutex);
        // A conversation that is still known, or that ended recently enough to still be kept,
        // means the end event follows or has arrived. Example: a conversation that ended 10 s ago
        // gives success, and one pruned after 60 s gives failure.
        if (m_encryptedConversations.count(conversation) || m_endedConversations.count(conversation))
            return Status();
    }
    return failure();
}

Status CounterPathEngineService::rejectCall(CpSdk::ConversationHandle conversation, uint32_t reason) {
    W4_TRACE_ENTRY("conversation = " << conversation << ", reason = " << reason);
    if (!m_valid)
        return notRunning();
    // BadState is the only result given a second attempt; every other result goes straight to
    // endResult.
    const int rejected = m_conversationManager->reject(conversation, reason);
    if (rejected == CpSdk::BadState) {
        // The SDK connected the call meanwhile (its answer crossed the
        // refusal): the call is ended instead, and its events follow.
        return endResult(conversation, m_conversationManager->end(conversation));
    }
    return endResult(conversation, rejected);
}

Status CounterPathEngineService::sendDtmf(CpSdk::ConversationHandle conversation, const std::vector<uint32_t>& tones) {
    W4_TRACE_ENTRY("conversation = " << conversation << ", tones = " << tones.size());
    if (!m_valid)
        return notRunning();
    // A session that cannot carry tones is refused with the SIP stack's
    // reason, the pjsip engine's words; tones that would not fit in the
    // SDK's queue, with the SDK's.
    std::string refusal;
    // The refusal string is filled only by the SDK's failure; any nonzero result becomes a failure
    // with those words.
    return m_conversationManager->sendDtmf(conversation, tones, 1, &refusal) != 0 ? failure(refusal) : Status();
}

int CounterPathEngineService::onNewConversation(CpSdk::ConversationHandle conversation,
                                                const CpSdk::NewConversationEvent& event) {
    W4_TRACE_ENTRY("conversation = " << conversation << ", event = " << event);
    const auto engine = validEngine();
    if (!engine)
        return 0;
    // Seconds since the conversation was connected, as on the pjsip engine;
    // 0 until then, and frozen once it has ended.
    const auto times = boost::make_shared<CallTimes>();
    Engine::CallInfo info;
    info.accountId = static_cast<Engine::AccountId>(event.account);
    info.callId = static_cast<Engine::CallId>(conversation);
    info.caller = event.remoteAddress;
    info.callee = event.localAddress;
    // Example: connected at tick C and ended 125.9 s later gives 125, because duration_cast
    // truncates; before StateConnected it gives 0.
    info.duration = [times]() -> uint32_t {
        const auto connected = times->connected.load();
        if (connected == 0)
            return 0;
        const auto ended = times->ended.load();
        const auto end = ended != 0 ? ended : std::chrono::steady_clock::now().time_since_epoch().count();
        const std::chrono::steady_clock::duration length(end - connected);
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(length).count());
    };
    // Outgoing conversations stop here: no ringing, no time or encryption entry, and no engine
    // call.
    if (event.conversationType != CpSdk::ConversationIncoming)
        return 0;
    m_conversationManager->sendRinging(conversation);
    {
        std::lock_guard<std::mutex> lock(m_answersMutex);
        m_callTimes[conversation] = times;
        // Encrypted if any remote audio media is secure; audio entries with secure false and true
        // give true.
        bool& encrypted = m_encryptedConversations[conversation];
        encrypted = false;
        for (const auto& media : event.remoteMediaInfo)
            if (media.mediaType == CpSdk::MediaAudio)
                encrypted = encrypted || media.encryption.secure;
    }
    engine->onIncomingCall(info);
    return 0;
}

void CounterPathEngineService::connected(CpSdk::ConversationHandle conversation) {
    std::lock_guard<std::mutex> lock(m_answersMutex);
    const auto found = m_callTimes.find(conversation);
    // compare_exchange writes only while the value is still 0, so a repeated StateConnected keeps
    // the first time. Conversations missing from m_callTimes are ignored.
    std::chrono::steady_clock::rep unset = 0;
    if (found != m_callTimes.end())
        found->second->connected.compare_exchange_strong(unset,
                                                         std::chrono::steady_clock::now().time_since_epoch().count());
}

int CounterPathEngineService::onConversationStateChanged(CpSdk::ConversationHandle conversation,
                                                         const CpSdk::ConversationStateChangedEvent& event) {
    W4_TRACE_ENTRY("conversation = " << conversation << ", event = " << event);
    const auto engine = validEngine();
    if (!engine)
        return 0;
    const Engine::CallId callId = static_cast<Engine::CallId>(conversation);
    // Both remote-originated and remote-ringing tell the engine the call rings; other states are
    // ignored.
    switch (event.conversationState) {
    case CpSdk::StateRemoteOriginated:
    case CpSdk::StateRemoteRinging:
        engine->onRingingCall(callId);
        break;
    case CpSdk::StateConnected:
        connected(conversation);
        engine->onAcceptedCall(callId);
        break;
    default:
        break;
    }
    return 0;
}

int CounterPathEngineService::onConversationEnded(CpSdk::ConversationHandle conversation,
                                                  const CpSdk::ConversationEndedEvent& event) {
    W4_TRACE_ENTRY("conversation = " << conversation << ", event = " << event);
    {
        // The bookkeeping runs before the engine check, so it is cleared even when the events are
        // dropped.
        std::lock_guard<std::mutex> lock(m_answersMutex);
        m_encryptedConversations.erase(conversation);
        const auto times = m_callTimes.find(conversation);
        if (times != m_callTimes.end()) {
            // Written before the entry is erased, so a duration lambda still held by the engine
            // stops counting at this moment.
            times->second->ended = std::chrono::steady_clock::now().time_since_epoch().count();
            m_callTimes.erase(times);
        }
        const auto now = std::chrono::steady_clock::now();
        // Pruning happens only when another conversation ends. Example: an end at t=0 is removed
        // when another ends at t=61 s, since 61 > EndedKept.
        for (auto at = m_endedConversations.begin(); at != m_endedConversations.end();)
            at = now - at->second > EndedKept ? m_endedConversations.erase(at) : std::next(at);
        m_endedConversations[conversation] = now;
    }
    const auto engine = validEngine();
    if (!engine)
        return 0;
    const Engine::CallId callId = static_cast<Engine::CallId>(conversation);
    // Declined here before the answer. The caller's CANCEL, and the other
    // refusals, end the call as finished: a missed call while it rang.
    if (event.endReason == CpSdk::EndByLocal && event.signallingEndEvent != "BYE" &&
        event.sipResponseCode == DeclineCode)
        engine->onDeclinedCall(callId);
    else if (event.endReason == CpSdk::EndFailed && event.signallingEndEvent == "media")
        engine->onFailedCall(callId, Status(Status::Failure, event.signallingEndReason));
    else
        engine->onFinishedCall(callId);
    return 0;
}

int CounterPathEngineService::onConversationMediaChangeRequest(CpSdk::ConversationHandle conversation,
                                                               const CpSdk::MediaChangeRequestEvent&) {
    W4_TRACE_ENTRY("conversation = " << conversation);
    // Answered through acceptCall, which configures audio media (SRTP if recorded) and accepts;
    // the Status it returns is dropped.
    if (validEngine())
        acceptCall(conversation);
    return 0;
}

int CounterPathEngineService::onConversationMediaChanged(CpSdk::ConversationHandle,
                                                         const CpSdk::MediaChangedEvent&) {
    // Media changes are not acted on.
    return 0;
}

int CounterPathEngineService::onConversationAudioLevelChange(CpSdk::ConversationHandle,
                                                             const CpSdk::AudioDeviceLevelChangeEvent&) {
    return 0;
}

// Conversation errors and audio level changes are ignored.
int CounterPathEngineService::onError(CpSdk::ConversationHandle, const CpSdk::ConversationErrorEvent&) {
    return 0;
}

// ---------------------------------------------------------------- call quality

Status CounterPathEngineService::enableRtcpXR(CpSdk::AccountHandle account,
                                              const CpSdk::CallQualityReporterConfig& config) {
    W4_TRACE_ENTRY("account = " << account << ", config = " << config);
    // One reporter per account: an existing one is destroyed before a new one is made.
    disableRtcpXR(account);
    // Before initialize or after destroy, nothing is created and success is still returned.
    if (!m_callQualityManager)
        return Status();
    const CpSdk::ReporterHandle reporter = m_callQualityManager->createReporter();
    m_callQualityManager->configure(reporter, config);
    m_callQualityManager->start(reporter);
    m_callQualityReporters[account] = reporter;
    return Status();
}

Status CounterPathEngineService::disableRtcpXR(CpSdk::AccountHandle account) {
    W4_TRACE_ENTRY("account = " << account);
    // An account without a reporter is a no-op that succeeds.
    const auto found = m_callQualityReporters.find(account);
    if (found != m_callQualityReporters.end()) {
        if (m_callQualityManager)
            m_callQualityManager->destroy(found->second);
        m_callQualityReporters.erase(found);
    }
    return Status();
}

// ---------------------------------------------------------------- devices

Status CounterPathEngineService::getAudioDevices(std::vector<CpSdk::AudioDeviceInfo>& devices) {
    W4_TRACE_ENTRY("");
    if (!m_valid)
        return notRunning();
    std::unique_lock<std::mutex> lock(m_answersMutex);
    // The same clear, unlock, query, relock and wait sequence as getCodecs, here for the device
    // list.
    m_deviceList = boost::none;
    lock.unlock();
    m_audio->queryDeviceList();
    lock.lock();
    const Status status = waitForAnswer("device query", [this] { return !!m_deviceList; }, lock);
    if (status.isSuccess())
        devices = *m_deviceList;
    return status;
}

Status CounterPathEngineService::getActiveDevicesVolumeInfo(CpSdk::AudioDeviceVolumeEvent& volume) {
    W4_TRACE_ENTRY("");
    if (!m_valid)
        return notRunning();
    std::unique_lock<std::mutex> lock(m_answersMutex);
    m_volumeInfo = boost::none;
    lock.unlock();
    // Prompts the SDK with a device query, then waits for onAudioDeviceVolume to fill
    // m_volumeInfo.
    m_audio->queryDeviceList();
    lock.lock();
    const Status status = waitForAnswer("volume query", [this] { return !!m_volumeInfo; }, lock);
    if (status.isSuccess())
        volume = *m_volumeInfo;
    return status;
}

Status CounterPathEngineService::activateCaptureDevice(uint32_t device) {
    W4_TRACE_ENTRY("device = " << device);
    if (!m_valid)
        return notRunning();
    m_audio->setCaptureDevice(device, 0);
    return Status();
}

Status CounterPathEngineService::activatePlaybackDevice(uint32_t device) {
    W4_TRACE_ENTRY("device = " << device);
    if (!m_valid)
        return notRunning();
    m_audio->setRenderDevice(device, 0);
    return Status();
}

Status CounterPathEngineService::muteCaptureDevice(uint32_t device, bool muteFlag) {
    W4_TRACE_ENTRY("device = " << device << ", muteFlag = " << muteFlag);
    if (!m_valid)
        return notRunning();
    // The device argument is only traced; the mute applies through setMicMute.
    m_audio->setMicMute(muteFlag);
    return Status();
}

Status CounterPathEngineService::mutePlaybackDevice(uint32_t device, bool muteFlag) {
    W4_TRACE_ENTRY("device = " << device << ", muteFlag = " << muteFlag);
    if (!m_valid)
        return notRunning();
    // As with capture, the device argument is only traced.
    m_audio->setSpeakerMute(muteFlag);
    return Status();
}

Status CounterPathEngineService::setCaptureDeviceVolume(uint32_t device, uint32_t volume) {
    W4_TRACE_ENTRY("device = " << device << ", volume = " << volume);
    if (!m_valid)
        return notRunning();
    // Volumes are passed to the SDK unchanged, and the device is only traced.
    m_audio->setMicVolume(volume);
    return Status();
}

Status CounterPathEngineService::setPlaybackDeviceVolume(uint32_t device, uint32_t volume) {
    W4_TRACE_ENTRY("device = " << device << ", volume = " << volume);
    if (!m_valid)
        return notRunning();
    m_audio->setSpeakerVolume(volume);
    return Status();
}

int CounterPathEngineService::onAudioDeviceListUpdated(const CpSdk::AudioDeviceListUpdatedEvent& event) {
    W4_TRACE_ENTRY("event = " << event);
    std::lock_guard<std::mutex> lock(m_answersMutex);
    // Unasked updates also fill the slot; a later query clears it before asking.
    m_deviceList = event.deviceInfo;
    m_answered.notify_all();
    return 0;
}

int CounterPathEngineService::onAudioCodecListUpdated(const CpSdk::AudioCodecListUpdatedEvent& event) {
    W4_TRACE_ENTRY("event = " << event);
    std::lock_guard<std::mutex> lock(m_answersMutex);
    m_codecList = event.codecInfo;
    m_answered.notify_all();
    return 0;
}

int CounterPathEngineService::onAudioDeviceVolume(const CpSdk::AudioDeviceVolumeEvent& event) {
    W4_TRACE_ENTRY("event = " << event);
    bool changed;
    {
        std::lock_guard<std::mutex> lock(m_answersMutex);
        // Forwarded only when an earlier value exists and differs, so the first event after
        // getActiveDevicesVolumeInfo has cleared the slot answers the query but is not forwarded.
        changed = m_volumeInfo && !(*m_volumeInfo == event);
        m_volumeInfo = event;
        m_answered.notify_all();
    }
    if (!changed)
        return 0;
    if (const auto engine = validEngine())
        engine->onAudioDeviceVolume(event);
    return 0;
}

// Sound results, level changes and audio service errors are accepted and ignored.
int CounterPathEngineService::onPlaySoundComplete(uint32_t) {
    return 0;
}

int CounterPathEngineService::onPlaySoundFailure(uint32_t) {
    return 0;
}

int CounterPathEngineService::onAudioDeviceLevelChange(const CpSdk::AudioDeviceLevelChangeEvent&) {
    return 0;
}

int CounterPathEngineService::onSystemAudioServiceError(const CpSdk::SystemAudioServiceErrorEvent&) {
    return 0;
}

} // namespace W4
