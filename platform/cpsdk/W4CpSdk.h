// The softphone SDK: a phone with its media, audio, SIP account, SIP
// conversation and call-quality interfaces, and the handler interfaces
// through which it reports events.
//
// Rules of use:
// - Handlers are called only from within the process operations, on the
//   thread that calls them. A query is answered by events: the device query
//   by a device-list event and a volume event, the codec query by a
//   codec-list event, enabling and disabling an account by status events.
// - Operations may be called from any thread, also from within a handler.
// - Interfaces are owned by the phone; Phone::release frees them all.
#pragma once

#include <string>
#include <vector>

#include "W4CpSdkTypes.h"

namespace W4 {
namespace CpSdk {

class PhoneHandler {
public:
    virtual ~PhoneHandler() = default;
    virtual int onError(const std::string& sourceModule, const PhoneErrorEvent& event) = 0;
};

// Receives the SDK's log lines, on any of its threads.
class PhoneLogger {
public:
    virtual ~PhoneLogger() = default;
    virtual bool logMessage(LogLevel level, const char* subsystem, const char* appName, const char* file, int line,
                            const char* threadName, const char* message) = 0;
};

class AccountHandler {
public:
    virtual ~AccountHandler() = default;
    virtual int onAccountStatusChanged(AccountHandle account, const AccountStatusChangedEvent& event) = 0;
    virtual int onError(AccountHandle account, const AccountErrorEvent& event) = 0;
};

class ConversationHandler {
public:
    virtual ~ConversationHandler() = default;
    virtual int onNewConversation(ConversationHandle conversation, const NewConversationEvent& event) = 0;
    virtual int onConversationEnded(ConversationHandle conversation, const ConversationEndedEvent& event) = 0;
    virtual int onConversationStateChanged(ConversationHandle conversation,
                                           const ConversationStateChangedEvent& event) = 0;
    virtual int onConversationMediaChangeRequest(ConversationHandle conversation,
                                                 const MediaChangeRequestEvent& event) = 0;
    virtual int onConversationMediaChanged(ConversationHandle conversation, const MediaChangedEvent& event) = 0;
    virtual int onConversationAudioLevelChange(ConversationHandle conversation,
                                               const AudioDeviceLevelChangeEvent& event) = 0;
    virtual int onError(ConversationHandle conversation, const ConversationErrorEvent& event) = 0;
};

class AudioHandler {
public:
    virtual ~AudioHandler() = default;
    virtual int onAudioDeviceListUpdated(const AudioDeviceListUpdatedEvent& event) = 0;
    virtual int onAudioCodecListUpdated(const AudioCodecListUpdatedEvent& event) = 0;
    virtual int onAudioDeviceVolume(const AudioDeviceVolumeEvent& event) = 0;
    virtual int onPlaySoundComplete(std::uint32_t sound) = 0;
    virtual int onPlaySoundFailure(std::uint32_t sound) = 0;
    virtual int onAudioDeviceLevelChange(const AudioDeviceLevelChangeEvent& event) = 0;
    virtual int onSystemAudioServiceError(const SystemAudioServiceErrorEvent& event) = 0;
};

class Phone {
public:
    static Phone* create();
    static void release(Phone* phone);
    static const std::string& getVersion();

    virtual int setLogger(PhoneLogger* logger, bool enabled) = 0;
    virtual int initialize(PhoneHandler* handler, bool watchNetwork) = 0;
    virtual int process(std::uint32_t timeoutMs) = 0;
    // The network changed and can reach the registrars: every account
    // registers again with its new Contact and calls move with re-INVITEs.
    // The phone watches no network of its own: its user tells it.
    virtual int handleNetworkChange() = 0;

protected:
    virtual ~Phone() = default;
};

class MediaManager {
public:
    static MediaManager* getInterface(Phone* phone);

    virtual int initializeMediaStack() = 0;
    virtual int setRtcpEnabled(std::uint32_t value) = 0;
    virtual int setSymmetricRtp(std::uint32_t value) = 0;
    virtual int setQosMarking(std::uint32_t value) = 0;
    virtual int process(std::uint32_t timeoutMs) = 0;

protected:
    virtual ~MediaManager() = default;
};

class Audio {
public:
    static Audio* getInterface(MediaManager* media);

    virtual int setHandler(AudioHandler* handler) = 0;
    virtual int queryDeviceList() = 0;
    virtual int queryCodecList() = 0;
    virtual int setCaptureDevice(DeviceId device, std::uint32_t role) = 0;
    virtual int setRenderDevice(DeviceId device, std::uint32_t role) = 0;
    virtual int setCodecPriority(std::uint32_t codec, std::uint32_t priority) = 0;
    virtual int setMicMute(bool muted) = 0;
    virtual int setSpeakerMute(bool muted) = 0;
    virtual int setMicVolume(std::uint32_t level) = 0;
    virtual int setSpeakerVolume(std::uint32_t level) = 0;
    virtual int setVadMode(std::uint32_t stream, VadMode mode) = 0;
    virtual int setEchoCancellationMode(std::uint32_t stream, EchoCancellationMode mode) = 0;
    virtual int setGainSettings(const GainSettings& settings) = 0;
    virtual int process() = 0;

protected:
    virtual ~Audio() = default;
};

class AccountManager {
public:
    static AccountManager* getInterface(Phone* phone);

    virtual AccountHandle create() = 0;
    virtual int configure(AccountHandle account, const AccountSettings& settings) = 0;
    virtual int apply(AccountHandle account) = 0;
    virtual int setHandler(AccountHandle account, AccountHandler* handler) = 0;
    virtual int enable(AccountHandle account) = 0;
    virtual int disable(AccountHandle account, bool force) = 0;
    virtual int destroy(AccountHandle account) = 0;
    virtual int process(std::uint32_t timeoutMs) = 0;

protected:
    virtual ~AccountManager() = default;
};

class ConversationManager {
public:
    static ConversationManager* getInterface(Phone* phone);

    virtual int setHandler(AccountHandle account, ConversationHandler* handler) = 0;
    virtual int setDefaultSettings(AccountHandle account, const ConversationSettings& settings) = 0;
    virtual int configureMedia(ConversationHandle conversation, const MediaInfo& media) = 0;
    virtual int accept(ConversationHandle conversation) = 0;
    virtual int reject(ConversationHandle conversation, std::uint32_t sipCode) = 0;
    virtual int end(ConversationHandle conversation) = 0;
    // The tones (0-15) are taken whole, in order, or none of them: tones
    // refused because the conversation's session cannot carry them, or
    // because the conversation has as many waiting to be sent as it keeps
    // (NotSupported), say why in *refusal, when refusal is given.
    virtual int sendDtmf(ConversationHandle conversation, const std::vector<std::uint32_t>& tones,
                         std::uint32_t playLocally, std::string* refusal) = 0;
    virtual int sendRinging(ConversationHandle conversation) = 0;

protected:
    virtual ~ConversationManager() = default;
};

class CallQualityManager {
public:
    static CallQualityManager* getInterface(Phone* phone);

    virtual ReporterHandle createReporter() = 0;
    virtual int configure(ReporterHandle reporter, const CallQualityReporterConfig& config) = 0;
    virtual int start(ReporterHandle reporter) = 0;
    virtual int destroy(ReporterHandle reporter) = 0;

protected:
    virtual ~CallQualityManager() = default;
};

} // namespace CpSdk
} // namespace W4
