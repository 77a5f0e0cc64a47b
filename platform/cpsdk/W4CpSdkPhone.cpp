// The SDK's interfaces: each forwards to the phone's Core.
#include "W4CpSdk.h"
#include "W4CpSdkCore.h"
#include "W4CpSdkJournal.h"

namespace W4 {
namespace CpSdk {

namespace {

// initializeMediaStack only journals the call and returns Ok without reaching Core. Each setter
// passes its own name to Core::mediaSetting, and process ignores its argument and drains the media
// queue.
class MediaImpl : public MediaManager {
public:
    explicit MediaImpl(Core& core) : m_core(core) {}
    int initializeMediaStack() override {
        JournalLine("MediaManager.initializeMediaStack").write();
        return Ok;
    }
    int setRtcpEnabled(std::uint32_t value) override { return m_core.mediaSetting("setRtcpEnabled", value); }
    int setSymmetricRtp(std::uint32_t value) override { return m_core.mediaSetting("setSymmetricRtp", value); }
    int setQosMarking(std::uint32_t value) override { return m_core.mediaSetting("setQosMarking", value); }
    int process(std::uint32_t) override { return m_core.process(Core::MediaQueue); }
    ~MediaImpl() override = default;

    // Set by PhoneImpl's constructor; Audio::getInterface reads it to find the audio interface
    // from a MediaManager pointer alone.
    Audio* m_audio = nullptr; // the audio interface of the same phone

private:
    Core& m_core;
};

// Every call goes straight to Core. The bool given to selectDevice, setMute and setVolume picks
// capture (true) or render (false).
class AudioImpl : public Audio {
public:
    explicit AudioImpl(Core& core) : m_core(core) {}
    int setHandler(AudioHandler* handler) override { return m_core.setAudioHandler(handler); }
    int queryDeviceList() override { return m_core.queryDeviceList(); }
    int queryCodecList() override { return m_core.queryCodecList(); }
    int setCaptureDevice(DeviceId device, std::uint32_t role) override {
        return m_core.selectDevice(true, device, role);
    }
    int setRenderDevice(DeviceId device, std::uint32_t role) override {
        return m_core.selectDevice(false, device, role);
    }
    int setCodecPriority(std::uint32_t codec, std::uint32_t priority) override {
        return m_core.setCodecPriority(codec, priority);
    }
    int setMicMute(bool muted) override { return m_core.setMute(true, muted); }
    int setSpeakerMute(bool muted) override { return m_core.setMute(false, muted); }
    int setMicVolume(std::uint32_t level) override { return m_core.setVolume(true, level); }
    int setSpeakerVolume(std::uint32_t level) override { return m_core.setVolume(false, level); }
    int setVadMode(std::uint32_t stream, VadMode mode) override { return m_core.setVadMode(stream, mode); }
    int setEchoCancellationMode(std::uint32_t stream, EchoCancellationMode mode) override {
        return m_core.setEchoCancellationMode(stream, mode);
    }
    int setGainSettings(const GainSettings& settings) override { return m_core.setGainSettings(settings); }
    int process() override { return m_core.processAudio(); }
    ~AudioImpl() override = default;

private:
    Core& m_core;
};

// Forwards each account operation to Core by handle; process drains the account queue and ignores
// its argument.
class AccountsImpl : public AccountManager {
public:
    explicit AccountsImpl(Core& core) : m_core(core) {}
    AccountHandle create() override { return m_core.createAccount(); }
    int configure(AccountHandle account, const AccountSettings& settings) override {
        return m_core.configureAccount(account, settings);
    }
    int apply(AccountHandle account) override { return m_core.applyAccount(account); }
    int setHandler(AccountHandle account, AccountHandler* handler) override {
        return m_core.setAccountHandler(account, handler);
    }
    int enable(AccountHandle account) override { return m_core.enableAccount(account); }
    int disable(AccountHandle account, bool force) override { return m_core.disableAccount(account, force); }
    int destroy(AccountHandle account) override { return m_core.destroyAccount(account); }
    int process(std::uint32_t) override { return m_core.process(Core::AccountQueue); }
    ~AccountsImpl() override = default;

private:
    Core& m_core;
};

// Forwards each conversation operation to Core; handlers and defaults are set per account, and the
// rest act on a conversation handle.
class ConversationsImpl : public ConversationManager {
public:
    explicit ConversationsImpl(Core& core) : m_core(core) {}
    int setHandler(AccountHandle account, ConversationHandler* handler) override {
        return m_core.setConversationHandler(account, handler);
    }
    int setDefaultSettings(AccountHandle account, const ConversationSettings& settings) override {
        return m_core.setConversationDefaults(account, settings);
    }
    int configureMedia(ConversationHandle conversation, const MediaInfo& media) override {
        return m_core.configureMedia(conversation, media);
    }
    int accept(ConversationHandle conversation) override { return m_core.accept(conversation); }
    int reject(ConversationHandle conversation, std::uint32_t sipCode) override {
        return m_core.reject(conversation, sipCode);
    }
    int end(ConversationHandle conversation) override { return m_core.end(conversation); }
    int sendDtmf(ConversationHandle conversation, const std::vector<std::uint32_t>& tones,
                 std::uint32_t playLocally, std::string* refusal) override {
        return m_core.sendDtmf(conversation, tones, playLocally, refusal);
    }
    int sendRinging(ConversationHandle conversation) override { return m_core.sendRinging(conversation); }
    ~ConversationsImpl() override = default;

private:
    Core& m_core;
};

// Forwards reporter creation, configuration, start and destruction to Core.
class QualityImpl : public CallQualityManager {
public:
    explicit QualityImpl(Core& core) : m_core(core) {}
    ReporterHandle createReporter() override { return m_core.createReporter(); }
    int configure(ReporterHandle reporter, const CallQualityReporterConfig& config) override {
        return m_core.configureReporter(reporter, config);
    }
    int start(ReporterHandle reporter) override { return m_core.startReporter(reporter); }
    int destroy(ReporterHandle reporter) override { return m_core.destroyReporter(reporter); }
    ~QualityImpl() override = default;

private:
    Core& m_core;
};

// Owns the Core and the five interface objects, each holding a reference to that Core. m_core is
// declared first so that it is built before the members that dereference it in their constructors.
class PhoneImpl : public Phone {
public:
    PhoneImpl()
        : m_core(std::make_shared<Core>()), m_media(*m_core), m_audio(*m_core), m_accounts(*m_core),
          m_conversations(*m_core), m_quality(*m_core) {
        // Must run after m_audio exists; the member initializers have built it by the time the
        // body runs.
        m_media.m_audio = &m_audio;
    }
    // Core is shut down in the destructor body, before the interface members that refer to it are
    // destroyed.
    ~PhoneImpl() override { m_core->shutdown(); }

    int setLogger(PhoneLogger* logger, bool enabled) override { return m_core->setLogger(logger, enabled); }
    int initialize(PhoneHandler* handler, bool watchNetwork) override {
        return m_core->initialize(handler, watchNetwork);
    }
    // Drains the phone queue; the argument is ignored.
    int process(std::uint32_t) override { return m_core->process(Core::PhoneQueue); }
    int handleNetworkChange() override { return m_core->handleNetworkChange(); }

    std::shared_ptr<Core> m_core;
    MediaImpl m_media;
    AudioImpl m_audio;
    AccountsImpl m_accounts;
    ConversationsImpl m_conversations;
    QualityImpl m_quality;
};

PhoneImpl* impl(Phone* phone) {
    // An unchecked downcast, valid only for pointers returned by Phone::create.
    return static_cast<PhoneImpl*>(phone);
}

} // namespace

// Journals the call, builds the phone, makes its Core the current one, then starts the control
// socket if it is configured, in that order.
Phone* Phone::create() {
    JournalLine("Phone.create").write();
    auto* phone = new PhoneImpl();
    setCurrentCore(phone->m_core);
    startControlSocketIfConfigured();
    return phone;
}

void Phone::release(Phone* phone) {
    JournalLine("Phone.release").write();
    if (!phone)
        return;
    // Clears the current core only when it belongs to this phone, so releasing an older phone
    // leaves a newer phone's core current.
    if (currentCore() == impl(phone)->m_core)
        setCurrentCore(nullptr);
    delete impl(phone);
}

const std::string& Phone::getVersion() {
    static const std::string version = "3.2.0";
    return version;
}

MediaManager* MediaManager::getInterface(Phone* phone) {
    JournalLine("MediaManager.getInterface").write();
    // A null phone gives a null interface; the same holds for the other getInterface functions.
    return phone ? &impl(phone)->m_media : nullptr;
}

Audio* Audio::getInterface(MediaManager* media) {
    JournalLine("Audio.getInterface").write();
    // Casts to MediaImpl, so media must come from MediaManager::getInterface.
    return media ? static_cast<MediaImpl*>(media)->m_audio : nullptr;
}

AccountManager* AccountManager::getInterface(Phone* phone) {
    JournalLine("AccountManager.getInterface").write();
    return phone ? &impl(phone)->m_accounts : nullptr;
}

ConversationManager* ConversationManager::getInterface(Phone* phone) {
    JournalLine("ConversationManager.getInterface").write();
    return phone ? &impl(phone)->m_conversations : nullptr;
}

CallQualityManager* CallQualityManager::getInterface(Phone* phone) {
    JournalLine("CallQualityManager.getInterface").write();
    return phone ? &impl(phone)->m_quality : nullptr;
}

} // namespace CpSdk
} // namespace W4
