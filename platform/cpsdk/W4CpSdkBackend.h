// The SIP side of the SDK behind its account and conversation managers.
//
// The phone hands account and conversation operations to a back end and
// queues what the back end reports until the application processes it. The
// in-process back end (W4CpSdkLocalBackend.h) answers from outcomes that a
// test scripts through the control socket. A back end that speaks real SIP
// can run in a helper program: its operations become requests on a pipe and
// its reports come back as events read by a thread of the back end, with the
// same calls into BackendEvents. Nothing else in the SDK changes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "W4CpSdkTypes.h"

namespace W4 {
namespace CpSdk {

// What a back end reports. May be called on any thread, with or without the
// back end's own lock held; the phone only queues the reports.
class BackendEvents {
public:
    virtual ~BackendEvents() = default;
    virtual void accountStatus(AccountHandle account, const AccountStatusChangedEvent& event) = 0;
    virtual void accountError(AccountHandle account, const AccountErrorEvent& event) = 0;
    virtual void newConversation(ConversationHandle conversation, const NewConversationEvent& event) = 0;
    virtual void conversationState(ConversationHandle conversation, const ConversationStateChangedEvent& event) = 0;
    virtual void conversationEnded(ConversationHandle conversation, const ConversationEndedEvent& event) = 0;
    virtual void mediaChangeRequest(ConversationHandle conversation, const MediaChangeRequestEvent& event) = 0;
    virtual void mediaChanged(ConversationHandle conversation, const MediaChangedEvent& event) = 0;
    virtual void phoneError(const std::string& sourceModule, const PhoneErrorEvent& event) = 0;
    virtual void log(LogLevel level, const std::string& subsystem, const std::string& message) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Reports go to events from start until stop has returned.
    virtual void start(BackendEvents* events) = 0;
    virtual void stop() = 0;

    // Accounts: enabling and disabling are answered by status reports. The
    // conversation settings are the account's defaults for its calls.
    virtual int enableAccount(AccountHandle account, const AccountSettings& settings,
                              const ConversationSettings& conversations) = 0;
    virtual int disableAccount(AccountHandle account, bool force) = 0;
    virtual void destroyAccount(AccountHandle account) = 0;

    // Conversations, which the back end numbers when it reports them.
    virtual int acceptConversation(ConversationHandle conversation, const MediaInfo& localMedia) = 0;
    virtual int rejectConversation(ConversationHandle conversation, std::uint32_t sipCode) = 0;
    virtual int endConversation(ConversationHandle conversation) = 0;
    // The tones as their characters (Wire::ToneCharacters), taken whole or
    // not at all. NotSupported, with why in refusal, when the conversation's
    // session cannot carry them, or it has no room for them.
    virtual int sendDtmf(ConversationHandle conversation, const std::string& tones, std::string& refusal) = 0;
    virtual int sendRinging(ConversationHandle conversation) = 0;

    // The devices calls use, by their names in the audio system (empty: the
    // system's default). Back ends without sound of their own ignore it.
    virtual void selectDevice(bool capture, const std::string& name) {
        (void)capture;
        (void)name;
    }

    // Mute and volume (0 to 100) of the devices calls use, in one direction.
    virtual void setMute(bool capture, bool muted) {
        (void)capture;
        (void)muted;
    }
    virtual void setVolume(bool capture, std::uint32_t level) {
        (void)capture;
        (void)level;
    }

    // The media stack's codecs: calls offer and accept the enabled ones, the
    // higher priority first. Back ends without media of their own ignore it.
    virtual void setCodecs(const std::vector<AudioCodecInfo>& codecs) { (void)codecs; }
    // The network changed and can reach the registrars: the back end
    // registers its accounts again and moves its calls.
    virtual void handleNetworkChange() {}

    // Silence suppression and echo cancellation of calls. Back ends
    // without media of their own ignore them.
    virtual void setSilenceSuppression(bool on) { (void)on; }
    virtual void setEchoCancellation(bool on) { (void)on; }

    // Call-quality reports of an account.
    virtual int startReporter(ReporterHandle reporter, const CallQualityReporterConfig& config) = 0;
    virtual void stopReporter(ReporterHandle reporter) = 0;

    // A test control command for this back end ("error ..." when unknown).
    virtual std::string control(const std::string& command, const std::string& arguments) = 0;
};

// The back end the phone uses: the SIP helper (W4CpSdkSipBackend.h), or the
// in-process one when W4_CPSDK_BACKEND is "local".
std::unique_ptr<Backend> makeBackend();

} // namespace CpSdk
} // namespace W4
