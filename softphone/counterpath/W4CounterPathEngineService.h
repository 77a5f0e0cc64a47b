#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "W4CpSdk.h"
#include "W4Result.h"
#include "W4Status.h"

namespace W4 {

// The counterpath engine's one SDK-facing object: it owns the SDK phone and
// its interfaces, pumps the SDK on the counterpath event loop, handles the
// SDK's events there and keeps the SDK's answers to the engine's queries.
class CounterPathEngineService : public CpSdk::PhoneHandler,
                                 public CpSdk::AccountHandler,
                                 public CpSdk::ConversationHandler,
                                 public CpSdk::AudioHandler {
public:
    // How long a query waits for the SDK's answer before it fails.
    static const std::chrono::milliseconds AnswerTimeout;

    CounterPathEngineService();
    ~CounterPathEngineService() override;

    // ---- life cycle ----
    void initialize();
    void destroy();
    bool isValid() const;
    static const std::string& version();
    // The network changed and can reach the registrars: the SDK registers
    // its accounts again and moves its calls.
    void handleNetworkChange();

    // ---- codecs and media settings ----
    Status getCodecs(std::vector<CpSdk::AudioCodecInfo>& codecs);
    Status setCodecPriority(uint32_t codecId, uint32_t priority);
    Status setSilenceSupression(CpSdk::VadMode mode);
    Status setAutoEchoCancellation(CpSdk::EchoCancellationMode mode);
    Status setAutoGainControl(const CpSdk::GainSettings& settings);

    // ---- accounts ----
    Result<CpSdk::AccountHandle> createAccount(CpSdk::AccountSettings accountSettings,
                                               CpSdk::ConversationSettings conversationSettings);
    Status registerAccount(CpSdk::AccountHandle account);
    Status deregisterAccount(CpSdk::AccountHandle account, bool force);

    // ---- calls ----
    Status acceptCall(CpSdk::ConversationHandle conversation);
    Status hangupCall(CpSdk::ConversationHandle conversation);
    Status rejectCall(CpSdk::ConversationHandle conversation, uint32_t reason);
    Status sendDtmf(CpSdk::ConversationHandle conversation, const std::vector<uint32_t>& tones);

    // ---- call quality ----
    Status enableRtcpXR(CpSdk::AccountHandle account, const CpSdk::CallQualityReporterConfig& config);
    Status disableRtcpXR(CpSdk::AccountHandle account);

    // ---- devices ----
    Status getAudioDevices(std::vector<CpSdk::AudioDeviceInfo>& devices);
    Status activateCaptureDevice(uint32_t device);
    Status activatePlaybackDevice(uint32_t device);
    Status getActiveDevicesVolumeInfo(CpSdk::AudioDeviceVolumeEvent& volume);
    Status muteCaptureDevice(uint32_t device, bool muteFlag);
    Status mutePlaybackDevice(uint32_t device, bool muteFlag);
    Status setCaptureDeviceVolume(uint32_t device, uint32_t volume);
    Status setPlaybackDeviceVolume(uint32_t device, uint32_t volume);

    // ---- PhoneHandler ----
    int onError(const std::string& sourceModule, const CpSdk::PhoneErrorEvent& event) override;

    // ---- AccountHandler ----
    int onAccountStatusChanged(CpSdk::AccountHandle account, const CpSdk::AccountStatusChangedEvent& event) override;
    int onError(CpSdk::AccountHandle account, const CpSdk::AccountErrorEvent& event) override;

    // ---- ConversationHandler ----
    int onNewConversation(CpSdk::ConversationHandle conversation, const CpSdk::NewConversationEvent& event) override;
    int onConversationEnded(CpSdk::ConversationHandle conversation,
                            const CpSdk::ConversationEndedEvent& event) override;
    int onConversationStateChanged(CpSdk::ConversationHandle conversation,
                                   const CpSdk::ConversationStateChangedEvent& event) override;
    int onConversationMediaChangeRequest(CpSdk::ConversationHandle conversation,
                                         const CpSdk::MediaChangeRequestEvent& event) override;
    int onConversationMediaChanged(CpSdk::ConversationHandle conversation,
                                   const CpSdk::MediaChangedEvent& event) override;
    int onConversationAudioLevelChange(CpSdk::ConversationHandle conversation,
                                       const CpSdk::AudioDeviceLevelChangeEvent& event) override;
    int onError(CpSdk::ConversationHandle conversation, const CpSdk::ConversationErrorEvent& event) override;

    // ---- AudioHandler ----
    int onAudioDeviceListUpdated(const CpSdk::AudioDeviceListUpdatedEvent& event) override;
    int onAudioCodecListUpdated(const CpSdk::AudioCodecListUpdatedEvent& event) override;
    int onAudioDeviceVolume(const CpSdk::AudioDeviceVolumeEvent& event) override;
    int onPlaySoundComplete(uint32_t sound) override;
    int onPlaySoundFailure(uint32_t sound) override;
    int onAudioDeviceLevelChange(const CpSdk::AudioDeviceLevelChangeEvent& event) override;
    int onSystemAudioServiceError(const CpSdk::SystemAudioServiceErrorEvent& event) override;

private:
    // One round of the SDK's processing; runs on the counterpath event loop.
    void pump();
    // Blocks until ready() holds (checked under m_answersMutex, woken by the
    // handlers) or the answer timeout has passed; Status 1 naming the
    // question then.
    Status waitForAnswer(const std::string& question, const std::function<bool()>& ready,
                         std::unique_lock<std::mutex>& lock);
    // What the SDK's answer to accepting, ending or refusing a conversation means for
    // the client's call: NotFound for a conversation that has ended on the
    // wire meanwhile is no failure, as the end's event ends the call.
    Status endResult(CpSdk::ConversationHandle conversation, int result);
    // Starts the conversation's duration, once.
    void connected(CpSdk::ConversationHandle conversation);

    CpSdk::Phone* m_phone = nullptr;
    CpSdk::Audio* m_audio = nullptr;
    CpSdk::MediaManager* m_mediaManager = nullptr;
    CpSdk::AccountManager* m_accountManager = nullptr;
    CpSdk::ConversationManager* m_conversationManager = nullptr;
    CpSdk::CallQualityManager* m_callQualityManager = nullptr;
    boost::shared_ptr<bool> m_pumpTimer;
    std::atomic<bool> m_valid{false};

    // The SDK's answers and what its events tell, written by the handlers on
    // the counterpath event loop and read by the waiting queries and by
    // accepting calls on the main event loop.
    std::mutex m_answersMutex;
    std::condition_variable m_answered;
    std::set<CpSdk::AccountHandle> m_registeredAccounts;
    boost::optional<std::vector<CpSdk::AudioCodecInfo>> m_codecList;
    boost::optional<std::vector<CpSdk::AudioDeviceInfo>> m_deviceList;
    boost::optional<CpSdk::AudioDeviceVolumeEvent> m_volumeInfo;
    std::map<CpSdk::ConversationHandle, bool> m_encryptedConversations;
    // When each conversation was connected and ended (steady clock counts;
    // 0 until then), for its duration.
    struct CallTimes {
        std::atomic<std::chrono::steady_clock::rep> connected{0};
        std::atomic<std::chrono::steady_clock::rep> ended{0};
    };
    std::map<CpSdk::ConversationHandle, boost::shared_ptr<CallTimes>> m_callTimes;
    // Conversations whose end the SDK has reported, and when: the client's
    // call reads active until that end reaches the main event loop.
    std::map<CpSdk::ConversationHandle, std::chrono::steady_clock::time_point> m_endedConversations;

    // Main event loop only.
    std::map<CpSdk::AccountHandle, CpSdk::ReporterHandle> m_callQualityReporters;
};

} // namespace W4
