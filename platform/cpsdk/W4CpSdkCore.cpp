/*
 * Implements the phone, media, audio, account, conversation and call-quality operations, and
 * receives the back end's reports. Each operation writes a journal line, checks and changes state
 * under m_mutex, and calls the back end outside the lock. Back-end reports and query answers
 * become closures in per-queue deques, and they run only when process drains that queue, on the
 * caller's thread. Handlers are looked up when a closure runs, not when it is queued. A
 * process-wide weak slot names the current Core for the test control socket, whose lines control
 * parses.
 */
#include "W4CpSdkCore.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "W4AudioSystem.h"
#include "W4CpSdkJournal.h"
#include "W4CpSdkWire.h"

namespace W4 {
namespace CpSdk {

namespace AS = W4::AudioSystem;

namespace {

// Function-local statics, so the slot and its mutex exist before any caller needs them, whatever
// the order of static initialisation.
std::mutex& currentMutex() {
    static std::mutex mutex;
    return mutex;
}

// Weak, so the slot never keeps a Core alive: currentCore gives null once the last owner has
// released it.
std::weak_ptr<Core>& currentSlot() {
    static std::weak_ptr<Core> slot;
    return slot;
}

// The codecs of the media stack, in its order of preference: those the SIP
// helper's pjproject is built with (scripts/build-pjproject.sh), so that
// every codec listed can carry a call.
std::vector<AudioCodecInfo> builtInCodecs() {
    return {
        {"PCMU", 0, true, 800, 8000},
        {"PCMA", 8, true, 700, 8000},
        {"GSM", 3, true, 500, 8000},
        {"G729", 18, false, 400, 8000},
    };
}

// The selected device when the system still has it in that direction, else
// the system's default one.
AS::ObjectId deviceFor(bool capture, DeviceId selected) {
    // Zero means no device was selected. A selected device that has left the system, or has no
    // channels in this direction, falls back to the default one.
    const std::uint32_t scope = capture ? AS::Scope::Input : AS::Scope::Output;
    if (selected != 0) {
        const auto ids = AS::deviceList();
        if (std::find(ids.begin(), ids.end(), selected) != ids.end() && AS::channelCount(selected, scope) > 0)
            return selected;
    }
    return AS::defaultDevice(capture);
}

std::uint32_t levelOf(AS::ObjectId id, std::uint32_t scope) {
    float volume = 1.0f;
    std::uint32_t size = sizeof volume;
    const AS::PropertyAddress address = {AS::Property::VolumeScalar, scope, AS::kMainElement};
    // An unknown device reads as level 0. A device whose volume cannot be read reads as 100.
    if (id == AS::kUnknownObject || AS::getProperty(id, address, &size, &volume) != AS::kNoError)
        return id == AS::kUnknownObject ? 0 : 100;
    // The scalar is clamped to 0..1 and rounded: 0.734 gives 73, and 1.2 gives 100.
    return static_cast<std::uint32_t>(std::lround(std::max(0.0f, std::min(1.0f, volume)) * 100.0f));
}

bool mutedOf(AS::ObjectId id, std::uint32_t scope) {
    std::uint32_t muted = 0;
    std::uint32_t size = sizeof muted;
    const AS::PropertyAddress address = {AS::Property::Mute, scope, AS::kMainElement};
    // Unknown devices and failed reads count as not muted.
    if (id == AS::kUnknownObject || AS::getProperty(id, address, &size, &muted) != AS::kNoError)
        return false;
    return muted != 0;
}

std::string gainJson(const GainConfig& config) {
    return "{\"mode\":" + std::to_string(config.mode) + ",\"targetLevelDb\":" + std::to_string(config.targetLevelDb) +
           ",\"compressionGainDb\":" + std::to_string(config.compressionGainDb) + "}";
}

std::string mediaJson(const MediaInfo& media) {
    std::string suites = "[";
    for (size_t i = 0; i < media.encryption.cryptoSuites.size(); ++i)
        suites += std::string(i ? "," : "") + std::to_string(media.encryption.cryptoSuites[i]);
    suites += "]";
    return "{\"mediaType\":" + std::to_string(media.mediaType) + ",\"direction\":" + std::to_string(media.direction) +
           ",\"videoRole\":" + std::to_string(media.videoRole) +
           ",\"encryption\":{\"mode\":" + std::to_string(media.encryption.mode) +
           ",\"secure\":" + (media.encryption.secure ? "true" : "false") + ",\"cryptoSuites\":" + suites + "}" +
           ",\"bandwidth\":" + std::to_string(media.bandwidth) + ",\"localPort\":" + std::to_string(media.localPort) +
           ",\"remotePort\":" + std::to_string(media.remotePort) +
           ",\"payloadType\":" + std::to_string(media.payloadType) + "}";
}

} // namespace

// Lets processAudio report a volume only when one of the four fields differs from the last one
// reported.
bool operator==(const AudioDeviceVolumeEvent& a, const AudioDeviceVolumeEvent& b) {
    return a.micMuted == b.micMuted && a.speakerMuted == b.speakerMuted && a.micVolumeLevel == b.micVolumeLevel &&
           a.speakerVolumeLevel == b.speakerVolumeLevel;
}

std::shared_ptr<Core> currentCore() {
    std::lock_guard<std::mutex> lock(currentMutex());
    return currentSlot().lock();
}

void setCurrentCore(const std::shared_ptr<Core>& core) {
    std::lock_guard<std::mutex> lock(currentMutex());
    currentSlot() = core;
}

// Codec priorities start from the built-in list, and setCodecPriority changes them.
Core::Core() : m_codecs(builtInCodecs()), m_backend(makeBackend()) {}

Core::~Core() = default;

// ---------------------------------------------------------------- phone

int Core::setLogger(PhoneLogger* logger, bool enabled) {
    JournalLine("Phone.setLogger").flag("enabled", enabled).write();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Disabling clears the logger only when it is the one installed, so disabling some other
    // logger leaves the current one in place.
    if (enabled)
        m_logger = logger;
    else if (m_logger == logger)
        m_logger = nullptr;
    return Ok;
}

int Core::initialize(PhoneHandler* handler, bool watchNetwork) {
    JournalLine("Phone.initialize").flag("watchNetwork", watchNetwork).write();
    std::vector<AudioCodecInfo> codecs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Initialisation happens once; a second call gets BadState.
        if (m_initialized)
            return BadState;
        m_phoneHandler = handler;
        m_initialized = true;
        codecs = m_codecs;
    }
    // The back end is called outside m_mutex because start may report at once, and reports enqueue
    // under that same non-recursive mutex. The codecs are handed over before start, so calls
    // placed from the first moment can use them.
    m_backend->setCodecs(codecs);
    m_backend->start(this);
    sdkLog(LogInfo, "PHONE", "phone initialised, SDK " + Phone::getVersion());
    return Ok;
}

int Core::handleNetworkChange() {
    JournalLine("Phone.handleNetworkChange").write();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_initialized)
            return BadState;
    }
    m_backend->handleNetworkChange();
    return Ok;
}

void Core::shutdown() {
    // The back end is stopped first, so no report can arrive after the queues are emptied. Pending
    // work is then dropped and every handler forgotten.
    m_backend->stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int queue = 0; queue < QueueCount; ++queue) {
        m_queues[queue].clear();
        m_queuedLogs[queue] = 0;
        m_droppedLogs[queue] = 0;
    }
    m_logger = nullptr;
    m_phoneHandler = nullptr;
    m_audioHandler = nullptr;
}

void Core::enqueue(Queue queue, std::function<void()> work, Kind kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::deque<Queued>& waiting = m_queues[queue];
    // Device and codec answers collapse: a query made while an answer of its kind is still waiting
    // adds nothing.
    if (kind == DeviceAnswer || kind == CodecAnswer) {
        for (const Queued& item : waiting)
            if (item.kind == kind)
                return;
    }
    // Log lines are capped per queue. At MaxQueuedLogs the oldest waiting log line gives way and
    // is counted as dropped; other kinds of work are never dropped.
    if (kind == LogLine && m_queuedLogs[queue] >= MaxQueuedLogs) {
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
            if (it->kind == LogLine) {
                waiting.erase(it);
                --m_queuedLogs[queue];
                ++m_droppedLogs[queue];
                break;
            }
    }
    if (kind == LogLine)
        ++m_queuedLogs[queue];
    waiting.push_back(Queued{kind, std::move(work)});
}

int Core::process(Queue queue) {
    std::deque<Queued> work;
    size_t dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The queue is taken whole and run outside the lock. A handler may then call operations,
        // and work they enqueue waits for the next process.
        work.swap(m_queues[queue]);
        m_queuedLogs[queue] = 0;
        dropped = m_droppedLogs[queue];
        m_droppedLogs[queue] = 0;
    }
    // Goes straight to the logger, not through a queue, so the warning is not counted against the
    // cap again.
    if (dropped)
        sdkLog(LogWarning, "PHONE", std::to_string(dropped) + " log lines were dropped while the SDK was not processed");
    // A throwing handler is logged and the remaining items still run.
    for (Queued& item : work) {
        try {
            item.work();
        } catch (const std::exception& e) {
            sdkLog(LogError, "PHONE", std::string("A handler failed: ") + e.what());
        } catch (...) {
            sdkLog(LogError, "PHONE", "A handler failed");
        }
    }
    return Ok;
}

void Core::sdkLog(LogLevel level, const std::string& subsystem, const std::string& message) {
    PhoneLogger* logger;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The pointer is copied under the lock and used outside it, so a logger may call back into
        // the phone.
        logger = m_logger;
    }
    if (logger)
        logger->logMessage(level, subsystem.c_str(), "w4cpsdk", __FILE__, __LINE__, "sdk", message.c_str());
}

// ---------------------------------------------------------------- media and audio

int Core::mediaSetting(const std::string& name, std::uint32_t value) {
    // Records the setting in the journal only; nothing else changes.
    JournalLine("MediaManager." + name).number("value", value).write();
    return Ok;
}

int Core::setAudioHandler(AudioHandler* handler) {
    JournalLine("Audio.setHandler").write();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_audioHandler = handler;
    return Ok;
}

AudioHandler* Core::audioHandler() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_audioHandler;
}

std::vector<AudioDeviceInfo> Core::systemDevices() {
    std::vector<AudioDeviceInfo> list;
    for (AS::ObjectId id : AS::deviceList()) {
        const std::string name = AS::deviceName(id);
        // A device with both input and output channels appears twice under the same id, once as
        // capture and once as playback.
        if (AS::channelCount(id, AS::Scope::Input) > 0)
            list.push_back(AudioDeviceInfo{name, id, DeviceCapture});
        if (AS::channelCount(id, AS::Scope::Output) > 0)
            list.push_back(AudioDeviceInfo{name, id, DevicePlayback});
    }
    return list;
}

AudioDeviceVolumeEvent Core::currentVolume() {
    DeviceId capture, render;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        capture = m_captureDevice;
        render = m_renderDevice;
    }
    const AS::ObjectId mic = deviceFor(true, capture);
    const AS::ObjectId speaker = deviceFor(false, render);
    AudioDeviceVolumeEvent event;
    event.micMuted = mutedOf(mic, AS::Scope::Input);
    event.speakerMuted = mutedOf(speaker, AS::Scope::Output);
    event.micVolumeLevel = levelOf(mic, AS::Scope::Input);
    event.speakerVolumeLevel = levelOf(speaker, AS::Scope::Output);
    return event;
}

void Core::answerDeviceQuery() {
    AudioDeviceListUpdatedEvent devices;
    devices.deviceInfo = systemDevices();
    const AudioDeviceVolumeEvent volume = currentVolume();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stored so that the next processAudio does not report this volume a second time.
        m_lastVolume = volume;
    }
    sdkLog(LogDebug, "MEDIA_STACK", "GetSpeakerVolume()");
    if (AudioHandler* handler = audioHandler()) {
        // The device list is delivered before the volume event that belongs with it.
        handler->onAudioDeviceListUpdated(devices);
        handler->onAudioDeviceVolume(volume);
    }
}

int Core::queryDeviceList() {
    JournalLine("Audio.queryDeviceList").write();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // In silent mode the query is accepted but never answered.
        if (m_silent)
            return Ok;
    }
    enqueue(AudioQueue, [this] { answerDeviceQuery(); }, DeviceAnswer);
    return Ok;
}

int Core::queryCodecList() {
    JournalLine("Audio.queryCodecList").write();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_silent)
            return Ok;
    }
    // The codecs are read when the answer runs, so a priority set between the query and process is
    // included.
    enqueue(AudioQueue, [this] {
        AudioCodecListUpdatedEvent event;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            event.codecInfo = m_codecs;
        }
        if (AudioHandler* handler = audioHandler())
            handler->onAudioCodecListUpdated(event);
    }, CodecAnswer);
    return Ok;
}

int Core::selectDevice(bool capture, DeviceId device, std::uint32_t role) {
    JournalLine(capture ? "Audio.setCaptureDevice" : "Audio.setRenderDevice")
        .number("device", device)
        .number("role", role)
        .write();
    const std::uint32_t scope = capture ? AS::Scope::Input : AS::Scope::Output;
    const auto ids = AS::deviceList();
    // Only devices the system lists now, with channels in this direction, can be selected. The
    // back end gets the device's name, not its id.
    if (std::find(ids.begin(), ids.end(), device) == ids.end() || AS::channelCount(device, scope) == 0)
        return NotFound;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        (capture ? m_captureDevice : m_renderDevice) = device;
    }
    m_backend->selectDevice(capture, AS::deviceName(device));
    return Ok;
}

int Core::setCodecPriority(std::uint32_t codec, std::uint32_t priority) {
    JournalLine("Audio.setCodecPriority").number("codec", codec).number("priority", priority).write();
    std::vector<AudioCodecInfo> codecs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = std::find_if(m_codecs.begin(), m_codecs.end(), [codec](const AudioCodecInfo& info) {
            return static_cast<std::uint32_t>(info.id) == codec;
        });
        if (found == m_codecs.end())
            return NotFound;
        found->priority = static_cast<std::int32_t>(priority);
        codecs = m_codecs;
    }
    // The whole list is sent again after any change of priority.
    m_backend->setCodecs(codecs);
    return Ok;
}

int Core::setMute(bool capture, bool muted) {
    JournalLine(capture ? "Audio.setMicMute" : "Audio.setSpeakerMute").flag("muted", muted).write();
    DeviceId selected;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        selected = capture ? m_captureDevice : m_renderDevice;
    }
    const AS::ObjectId device = deviceFor(capture, selected);
    const std::uint32_t value = muted ? 1 : 0;
    const AS::PropertyAddress address = {AS::Property::Mute, capture ? AS::Scope::Input : AS::Scope::Output,
                                         AS::kMainElement};
    // The back end is told even when setting the system's property fails. The result reflects only
    // the system property.
    m_backend->setMute(capture, muted);
    return AS::setProperty(device, address, sizeof value, &value) == AS::kNoError ? Ok : NotSupported;
}

int Core::setVolume(bool capture, std::uint32_t level) {
    JournalLine(capture ? "Audio.setMicVolume" : "Audio.setSpeakerVolume").number("level", level).write();
    DeviceId selected;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        selected = capture ? m_captureDevice : m_renderDevice;
    }
    const AS::ObjectId device = deviceFor(capture, selected);
    // Levels above 100 are treated as 100: 37 becomes 0.37, and 150 becomes 1.0.
    const float value = static_cast<float>(std::min<std::uint32_t>(level, 100)) / 100.0f;
    m_backend->setVolume(capture, std::min<std::uint32_t>(level, 100));
    const AS::PropertyAddress address = {AS::Property::VolumeScalar, capture ? AS::Scope::Input : AS::Scope::Output,
                                         AS::kMainElement};
    return AS::setProperty(device, address, sizeof value, &value) == AS::kNoError ? Ok : NotSupported;
}

int Core::setVadMode(std::uint32_t stream, VadMode mode) {
    JournalLine("Audio.setVadMode").number("stream", stream).number("mode", mode).write();
    // Modes above VadAggressive are refused. Any other mode except off turns silence suppression
    // on; stream does not select anything.
    if (mode > VadAggressive)
        return NotSupported;
    m_backend->setSilenceSuppression(mode != VadOff);
    return Ok;
}

int Core::setEchoCancellationMode(std::uint32_t stream, EchoCancellationMode mode) {
    JournalLine("Audio.setEchoCancellationMode").number("stream", stream).number("mode", mode).write();
    if (mode > EchoAggressive)
        return NotSupported;
    m_backend->setEchoCancellation(mode != EchoOff);
    return Ok;
}

int Core::setGainSettings(const GainSettings& settings) {
    JournalLine("Audio.setGainSettings")
        .raw("rxConfig", gainJson(settings.rxConfig))
        .raw("txConfig", gainJson(settings.txConfig))
        .flag("limiter", settings.limiter)
        .real("factor", settings.factor)
        .write();
    // Gain settings are journaled only.
    return Ok;
}

int Core::processAudio() {
    // Queued answers are delivered first; the devices are then polled.
    process(AudioQueue);
    AudioHandler* handler = audioHandler();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Without a handler, or in silent mode, the devices are not polled.
        if (!handler || m_silent)
            return Ok;
    }
    // Volume and mute changes made outside the SDK, by the user or another
    // program, are reported like the SDK's own.
    const AudioDeviceVolumeEvent volume = currentVolume();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_lastVolume && *m_lastVolume == volume)
            return Ok;
        m_lastVolume = volume;
    }
    handler->onAudioDeviceVolume(volume);
    return Ok;
}

// ---------------------------------------------------------------- accounts

AccountHandle Core::createAccount() {
    AccountHandle handle;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handle = m_nextAccount++;
        // Creates an empty entry; handles come from a counter.
        m_accounts[handle];
    }
    JournalLine("AccountManager.create").number("account", handle).write();
    return handle;
}

int Core::configureAccount(AccountHandle account, const AccountSettings& s) {
    std::string retries = "[";
    for (size_t i = 0; i < s.retryResponses.size(); ++i)
        retries += std::string(i ? "," : "") + "{\"method\":" + jsonText(s.retryResponses[i].method) +
                   ",\"code\":" + std::to_string(s.retryResponses[i].code) + "}";
    retries += "]";
    // The password itself never enters the journal.
    JournalLine("AccountManager.configure")
        .number("account", account)
        .text("username", s.username)
        .text("domain", s.domain)
        .flag("hasPassword", !s.password.empty())
        .text("userAgent", s.userAgent)
        .flag("autoRetry", s.autoRetry)
        .number("sipTransportType", s.sipTransportType)
        .number("registrationRetryLimit", s.registrationRetryLimit)
        .number("keepAliveMode", s.keepAliveMode)
        .raw("retryResponses", retries)
        .number("minSipPort", s.minSipPort)
        .number("maxSipPort", s.maxSipPort)
        .flag("useOutbound", s.useOutbound)
        .text("outboundProxy", s.outboundProxy)
        .number("natTraversalMode", s.natTraversalMode)
        .write();
    // The settings are journaled before being checked, so rejected ones are recorded too. A
    // missing username or domain, or a transport outside Auto..Tls, gives BadState.
    if (s.username.empty() || s.domain.empty() || s.sipTransportType < TransportAuto ||
        s.sipTransportType > TransportTls)
        return BadState;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_accounts.find(account);
    if (found == m_accounts.end())
        return NotFound;
    found->second.settings = s;
    found->second.configured = true;
    return Ok;
}

int Core::applyAccount(AccountHandle account) {
    JournalLine("AccountManager.apply").number("account", account).write();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_accounts.find(account);
    if (found == m_accounts.end())
        return NotFound;
    if (!found->second.configured)
        return BadState;
    found->second.applied = true;
    return Ok;
}

int Core::setAccountHandler(AccountHandle account, AccountHandler* handler) {
    JournalLine("AccountManager.setHandler").number("account", account).write();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_accounts.find(account);
    if (found == m_accounts.end())
        return NotFound;
    found->second.handler = handler;
    return Ok;
}

int Core::enableAccount(AccountHandle account) {
    JournalLine("AccountManager.enable").number("account", account).write();
    AccountSettings settings;
    ConversationSettings conversations;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_accounts.find(account);
        if (found == m_accounts.end())
            return NotFound;
        // An account must be applied and not yet enabled.
        if (!found->second.applied || found->second.enabled)
            return BadState;
        // Marked enabled before the back end is asked, so a second enable made meanwhile gets
        // BadState.
        found->second.enabled = true;
        settings = found->second.settings;
        conversations = found->second.conversationSettings;
    }
    const int enabled = m_backend->enableAccount(account, settings, conversations);
    if (enabled != Ok) {
        // Not enabled: it may be enabled again.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Looked up again because the account may have been destroyed while the back end was
        // working.
        auto found = m_accounts.find(account);
        if (found != m_accounts.end())
            found->second.enabled = false;
    }
    return enabled;
}

int Core::disableAccount(AccountHandle account, bool force) {
    JournalLine("AccountManager.disable").number("account", account).flag("force", force).write();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_accounts.find(account);
        if (found == m_accounts.end())
            return NotFound;
        // The flag is cleared whatever the back end answers.
        found->second.enabled = false;
    }
    return m_backend->disableAccount(account, force);
}

int Core::destroyAccount(AccountHandle account) {
    JournalLine("AccountManager.destroy").number("account", account).write();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_accounts.erase(account))
            return NotFound;
    }
    // The account's conversations stay known; conversationHandler then uses the handler saved when
    // each one began.
    m_backend->destroyAccount(account);
    return Ok;
}

AccountHandler* Core::accountHandler(AccountHandle account) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_accounts.find(account);
    return found == m_accounts.end() ? nullptr : found->second.handler;
}

// ---------------------------------------------------------------- conversations

int Core::setConversationHandler(AccountHandle account, ConversationHandler* handler) {
    JournalLine("ConversationManager.setHandler").number("account", account).write();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_accounts.find(account);
    if (found == m_accounts.end())
        return NotFound;
    found->second.conversationHandler = handler;
    return Ok;
}

int Core::setConversationDefaults(AccountHandle account, const ConversationSettings& settings) {
    JournalLine("ConversationManager.setDefaultSettings")
        .number("account", account)
        .number("minRtpPortAudio", settings.minRtpPortAudio)
        .number("maxRtpPortAudio", settings.maxRtpPortAudio)
        .write();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_accounts.find(account);
    if (found == m_accounts.end())
        return NotFound;
    found->second.conversationSettings = settings;
    return Ok;
}

int Core::configureMedia(ConversationHandle conversation, const MediaInfo& media) {
    JournalLine("ConversationManager.configureMedia")
        .number("conversation", conversation)
        .raw("media", mediaJson(media))
        .write();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only conversations the back end has reported can be configured. accept sends this media, or
    // a default MediaInfo when none was set.
    if (!m_conversations.count(conversation))
        return NotFound;
    m_localMedia[conversation] = media;
    return Ok;
}

int Core::accept(ConversationHandle conversation) {
    JournalLine("ConversationManager.accept").number("conversation", conversation).write();
    MediaInfo media;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_conversations.count(conversation))
            return NotFound;
        auto found = m_localMedia.find(conversation);
        if (found != m_localMedia.end())
            media = found->second;
    }
    return m_backend->acceptConversation(conversation, media);
}

int Core::reject(ConversationHandle conversation, std::uint32_t sipCode) {
    JournalLine("ConversationManager.reject").number("conversation", conversation).number("sipCode", sipCode).write();
    // There is no local check: the back end decides whether the conversation exists.
    return m_backend->rejectConversation(conversation, sipCode);
}

int Core::end(ConversationHandle conversation) {
    JournalLine("ConversationManager.end").number("conversation", conversation).write();
    return m_backend->endConversation(conversation);
}

int Core::sendDtmf(ConversationHandle conversation, const std::vector<std::uint32_t>& tones,
                   std::uint32_t playLocally, std::string* refusal) {
    std::string characters, codes;
    for (const std::uint32_t tone : tones) {
        // Tones above 15 become '?'. With tones {1, 16} nothing is sent, NotSupported is returned
        // and refusal is left untouched.
        characters += tone <= 15 ? Wire::ToneCharacters[tone] : '?';
        codes += (codes.empty() ? "" : " ") + std::to_string(tone);
    }
    JournalLine("ConversationManager.sendDtmf")
        .number("conversation", conversation)
        .text("tones", codes)
        .number("playLocally", playLocally)
        .write();
    if (characters.find('?') != std::string::npos)
        return NotSupported;
    std::string why;
    const int result = m_backend->sendDtmf(conversation, characters, why);
    if (refusal)
        *refusal = why;
    return result;
}

int Core::sendRinging(ConversationHandle conversation) {
    JournalLine("ConversationManager.sendRinging").number("conversation", conversation).write();
    return m_backend->sendRinging(conversation);
}

// The account's current handler comes first, so a handler set during a call takes effect. After
// the account is destroyed, the handler saved at newConversation is used.
ConversationHandler* Core::conversationHandler(ConversationHandle conversation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto owner = m_conversations.find(conversation);
    if (owner == m_conversations.end())
        return nullptr;
    auto account = m_accounts.find(owner->second);
    if (account != m_accounts.end())
        return account->second.conversationHandler;
    auto kept = m_conversationHandlers.find(conversation);
    return kept == m_conversationHandlers.end() ? nullptr : kept->second;
}

// ---------------------------------------------------------------- call quality

ReporterHandle Core::createReporter() {
    ReporterHandle handle;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handle = m_nextReporter++;
        m_reporters[handle];
    }
    JournalLine("CallQualityManager.createReporter").number("reporter", handle).write();
    return handle;
}

int Core::configureReporter(ReporterHandle reporter, const CallQualityReporterConfig& config) {
    JournalLine("CallQualityManager.configure")
        .number("reporter", reporter)
        .number("accountId", config.accountId)
        .text("reportingServiceSipUri", config.reportingServiceSipUri)
        .number("reportingIntervalSeconds", config.reportingIntervalSeconds)
        .flag("ignoreFailures", config.ignoreFailures)
        .write();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_reporters.find(reporter);
    if (found == m_reporters.end())
        return NotFound;
    found->second.config = config;
    found->second.configured = true;
    return Ok;
}

int Core::startReporter(ReporterHandle reporter) {
    JournalLine("CallQualityManager.start").number("reporter", reporter).write();
    CallQualityReporterConfig config;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_reporters.find(reporter);
        if (found == m_reporters.end())
            return NotFound;
        // A reporter must be configured and can be started once.
        if (!found->second.configured || found->second.started)
            return BadState;
        found->second.started = true;
        config = found->second.config;
    }
    return m_backend->startReporter(reporter, config);
}

int Core::destroyReporter(ReporterHandle reporter) {
    JournalLine("CallQualityManager.destroy").number("reporter", reporter).write();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reporters.erase(reporter))
            return NotFound;
    }
    m_backend->stopReporter(reporter);
    return Ok;
}

// ---------------------------------------------------------------- back end reports

void Core::accountStatus(AccountHandle account, const AccountStatusChangedEvent& event) {
    // If the account is destroyed before the work runs, the report is dropped because no handler
    // is found.
    enqueue(AccountQueue, [this, account, event] {
        if (AccountHandler* handler = accountHandler(account))
            handler->onAccountStatusChanged(account, event);
    });
}

void Core::accountError(AccountHandle account, const AccountErrorEvent& event) {
    enqueue(AccountQueue, [this, account, event] {
        if (AccountHandler* handler = accountHandler(account))
            handler->onError(account, event);
    });
}

void Core::newConversation(ConversationHandle conversation, const NewConversationEvent& event) {
    {
        // Recorded at once, not when the work runs, so configureMedia and accept find the
        // conversation before the application has processed the event.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_conversations[conversation] = event.account;
        auto account = m_accounts.find(event.account);
        m_conversationHandlers[conversation] =
            account == m_accounts.end() ? nullptr : account->second.conversationHandler;
    }
    enqueue(AccountQueue, [this, conversation, event] {
        if (ConversationHandler* handler = conversationHandler(conversation))
            handler->onNewConversation(conversation, event);
    });
}

void Core::conversationState(ConversationHandle conversation, const ConversationStateChangedEvent& event) {
    enqueue(AccountQueue, [this, conversation, event] {
        if (ConversationHandler* handler = conversationHandler(conversation))
            handler->onConversationStateChanged(conversation, event);
    });
}

void Core::conversationEnded(ConversationHandle conversation, const ConversationEndedEvent& event) {
    enqueue(AccountQueue, [this, conversation, event] {
        if (ConversationHandler* handler = conversationHandler(conversation))
            handler->onConversationEnded(conversation, event);
        // The conversation is forgotten only after its handler ran, so the handler can still
        // operate on it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_conversations.erase(conversation);
        m_conversationHandlers.erase(conversation);
        m_localMedia.erase(conversation);
    });
}

void Core::mediaChangeRequest(ConversationHandle conversation, const MediaChangeRequestEvent& event) {
    enqueue(AccountQueue, [this, conversation, event] {
        if (ConversationHandler* handler = conversationHandler(conversation))
            handler->onConversationMediaChangeRequest(conversation, event);
    });
}

void Core::mediaChanged(ConversationHandle conversation, const MediaChangedEvent& event) {
    enqueue(AccountQueue, [this, conversation, event] {
        if (ConversationHandler* handler = conversationHandler(conversation))
            handler->onConversationMediaChanged(conversation, event);
    });
}

void Core::phoneError(const std::string& sourceModule, const PhoneErrorEvent& event) {
    // The phone handler is read when the work runs, so one set after the report still receives it.
    enqueue(PhoneQueue, [this, sourceModule, event] {
        PhoneHandler* handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            handler = m_phoneHandler;
        }
        if (handler)
            handler->onError(sourceModule, event);
    });
}

void Core::log(LogLevel level, const std::string& subsystem, const std::string& message) {
    // Queued as a log line, and subject to the cap in enqueue.
    enqueue(PhoneQueue, [this, level, subsystem, message] { sdkLog(level, subsystem, message); }, LogLine);
}

// ---------------------------------------------------------------- test control

std::string Core::control(const std::string& line) {
    // The first word is the command; the rest is passed on without its leading blanks.
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string rest;
    std::getline(in, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    if (command == "silent") {
        const bool silent = rest == "on";
        if (!silent && rest != "off")
            return "error silent takes on or off";
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_silent = silent;
        }
        // Silent mode is passed to the back end as well, so it can quiet its own reports.
        return m_backend->control(command, rest);
    }
    if (command == "phone-error") {
        std::istringstream words(rest);
        std::string module, text;
        words >> module;
        std::getline(words, text);
        text.erase(0, text.find_first_not_of(' '));
        if (module.empty())
            return "error phone-error takes a module and a text";
        // Queued like a back-end report and delivered at the next process.
        phoneError(module, PhoneErrorEvent{text});
        return "ok";
    }
    if (command == "log") {
        std::istringstream words(rest);
        int level = -1;
        std::string subsystem, text;
        if (!(words >> level >> subsystem))
            return "error log takes a level, a subsystem and a text";
        std::getline(words, text);
        text.erase(0, text.find_first_not_of(' '));
        // "%20" stands for a blank inside the subsystem name.
        std::string name;
        // With the subsystem "Media%20Stack", the name becomes "Media Stack".
        for (size_t i = 0; i < subsystem.size(); ++i) {
            if (subsystem.compare(i, 3, "%20") == 0) {
                name += ' ';
                i += 2;
            } else {
                name += subsystem[i];
            }
        }
        log(static_cast<LogLevel>(level), name, text);
        return "ok";
    }
    if (command == "devices") {
        std::string out = "ok";
        for (const auto& device : systemDevices())
            out += " " + std::to_string(device.id) + ":" + std::to_string(device.deviceType);
        return out;
    }
    // Any other command belongs to the back end.
    return m_backend->control(command, rest);
}

} // namespace CpSdk
} // namespace W4
