// The state of one SDK phone behind all its interfaces: one lock guards it.
// Reports wait in one queue per processing interface; a process operation
// swaps its queue out under the lock and calls the handlers with the lock
// released, since handlers call back into the SDK. A handler that throws
// is logged and the rest of the batch still runs.
//
// While nobody processes, the queues stay bounded without losing a state
// change: a query's answer already waiting is not queued again (it is
// made when processed, so one answers them all), and of the log lines only
// the newest MaxQueuedLogs wait; the dropped ones are counted in a line of
// their own. Status, conversation, media and error reports are all kept:
// they come from SIP traffic, which the helper's call and account limits
// bound.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "W4CpSdk.h"
#include "W4CpSdkBackend.h"

namespace W4 {
namespace CpSdk {

class Core : public BackendEvents, public std::enable_shared_from_this<Core> {
public:
    enum Queue { PhoneQueue, AccountQueue, MediaQueue, AudioQueue, QueueCount };
    // Most log lines waiting in a queue.
    static constexpr size_t MaxQueuedLogs = 1000;

    Core();
    ~Core() override;

    // ---- phone ----
    int setLogger(PhoneLogger* logger, bool enabled);
    int initialize(PhoneHandler* handler, bool watchNetwork);
    int process(Queue queue);
    int handleNetworkChange();
    void shutdown();
    // Writes one of the SDK's own log lines through the installed logger.
    void sdkLog(LogLevel level, const std::string& subsystem, const std::string& message);

    // ---- media and audio ----
    int mediaSetting(const std::string& name, std::uint32_t value);
    int setAudioHandler(AudioHandler* handler);
    int queryDeviceList();
    int queryCodecList();
    int selectDevice(bool capture, DeviceId device, std::uint32_t role);
    int setCodecPriority(std::uint32_t codec, std::uint32_t priority);
    int setMute(bool capture, bool muted);
    int setVolume(bool capture, std::uint32_t level);
    int setVadMode(std::uint32_t stream, VadMode mode);
    int setEchoCancellationMode(std::uint32_t stream, EchoCancellationMode mode);
    int setGainSettings(const GainSettings& settings);
    // The audio interface's processing: queued answers, then a volume event
    // when the devices' volume or mute changed since the last one.
    int processAudio();

    // ---- accounts ----
    AccountHandle createAccount();
    int configureAccount(AccountHandle account, const AccountSettings& settings);
    int applyAccount(AccountHandle account);
    int setAccountHandler(AccountHandle account, AccountHandler* handler);
    int enableAccount(AccountHandle account);
    int disableAccount(AccountHandle account, bool force);
    int destroyAccount(AccountHandle account);

    // ---- conversations ----
    int setConversationHandler(AccountHandle account, ConversationHandler* handler);
    int setConversationDefaults(AccountHandle account, const ConversationSettings& settings);
    int configureMedia(ConversationHandle conversation, const MediaInfo& media);
    int accept(ConversationHandle conversation);
    int reject(ConversationHandle conversation, std::uint32_t sipCode);
    int end(ConversationHandle conversation);
    int sendDtmf(ConversationHandle conversation, const std::vector<std::uint32_t>& tones,
                 std::uint32_t playLocally, std::string* refusal);
    int sendRinging(ConversationHandle conversation);

    // ---- call quality ----
    ReporterHandle createReporter();
    int configureReporter(ReporterHandle reporter, const CallQualityReporterConfig& config);
    int startReporter(ReporterHandle reporter);
    int destroyReporter(ReporterHandle reporter);

    // ---- BackendEvents ----
    void accountStatus(AccountHandle account, const AccountStatusChangedEvent& event) override;
    void accountError(AccountHandle account, const AccountErrorEvent& event) override;
    void newConversation(ConversationHandle conversation, const NewConversationEvent& event) override;
    void conversationState(ConversationHandle conversation, const ConversationStateChangedEvent& event) override;
    void conversationEnded(ConversationHandle conversation, const ConversationEndedEvent& event) override;
    void mediaChangeRequest(ConversationHandle conversation, const MediaChangeRequestEvent& event) override;
    void mediaChanged(ConversationHandle conversation, const MediaChangedEvent& event) override;
    void phoneError(const std::string& sourceModule, const PhoneErrorEvent& event) override;
    void log(LogLevel level, const std::string& subsystem, const std::string& message) override;

    // ---- test control ----
    std::string control(const std::string& line);

    // The devices of the audio system as the SDK lists them.
    static std::vector<AudioDeviceInfo> systemDevices();

private:
    struct Account {
        AccountSettings settings;
        bool configured = false;
        bool applied = false;
        bool enabled = false;
        AccountHandler* handler = nullptr;
        ConversationHandler* conversationHandler = nullptr;
        ConversationSettings conversationSettings;
    };
    struct Reporter {
        CallQualityReporterConfig config;
        bool configured = false;
        bool started = false;
    };

    // What a queued report is: log lines may be dropped, a query's answer
    // waits once.
    enum Kind { StateReport, LogLine, DeviceAnswer, CodecAnswer };
    struct Queued {
        Kind kind;
        std::function<void()> work;
    };

    void enqueue(Queue queue, std::function<void()> work, Kind kind = StateReport);
    AccountHandler* accountHandler(AccountHandle account);
    ConversationHandler* conversationHandler(ConversationHandle conversation);
    AudioHandler* audioHandler();
    // Reads the selected (or default) devices' volume and mute.
    AudioDeviceVolumeEvent currentVolume();
    void answerDeviceQuery();

    std::mutex m_mutex;
    std::deque<Queued> m_queues[QueueCount];
    // Log lines of each queue waiting, and dropped since its last processing.
    size_t m_queuedLogs[QueueCount] = {};
    size_t m_droppedLogs[QueueCount] = {};
    PhoneLogger* m_logger = nullptr;
    PhoneHandler* m_phoneHandler = nullptr;
    AudioHandler* m_audioHandler = nullptr;
    bool m_initialized = false;
    bool m_silent = false; // a test asked the SDK not to answer queries
    std::map<AccountHandle, Account> m_accounts;
    AccountHandle m_nextAccount = 1;
    std::map<ConversationHandle, AccountHandle> m_conversations;
    // The handler of each conversation's account when it began: the events
    // of a call outlive its account (destroyed while the call was up).
    std::map<ConversationHandle, ConversationHandler*> m_conversationHandlers;
    std::map<ConversationHandle, MediaInfo> m_localMedia;
    std::map<ReporterHandle, Reporter> m_reporters;
    ReporterHandle m_nextReporter = 1;
    std::vector<AudioCodecInfo> m_codecs;
    DeviceId m_captureDevice = 0; // 0: the system's default
    DeviceId m_renderDevice = 0;
    boost::optional<AudioDeviceVolumeEvent> m_lastVolume;
    std::unique_ptr<Backend> m_backend;
};

// The phone whose control commands the control socket runs: the last one
// created and not yet released.
std::shared_ptr<Core> currentCore();
void setCurrentCore(const std::shared_ptr<Core>& core);

// Starts the control socket once, when W4_CPSDK_CONTROL_SOCKET names a path.
void startControlSocketIfConfigured();

} // namespace CpSdk
} // namespace W4
