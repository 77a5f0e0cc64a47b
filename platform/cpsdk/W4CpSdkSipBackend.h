// The back end that speaks real SIP: a helper program of ours on pjsua, in
// a process of its own so that it does not share pjsua with another engine
// of the same service. Operations become messages to the helper; its reports
// are read by a thread of this back end and handed to BackendEvents, which
// only queues them. The helper lives from start until stop; it ends by
// itself when this process or its socket goes. When it dies early, every
// enabled account is reported unregistered and every conversation ended, and
// the next enabling starts a new helper.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <sys/types.h>

#include "W4CpSdkBackend.h"
#include "W4CpSdkWire.h"

namespace W4 {
namespace CpSdk {

class SipBackend : public Backend {
public:
    // helper: the helper program's path.
    explicit SipBackend(std::string helper);
    ~SipBackend() override;

    void start(BackendEvents* events) override;
    void stop() override;
    int enableAccount(AccountHandle account, const AccountSettings& settings,
                      const ConversationSettings& conversations) override;
    int disableAccount(AccountHandle account, bool force) override;
    void destroyAccount(AccountHandle account) override;
    int acceptConversation(ConversationHandle conversation, const MediaInfo& localMedia) override;
    int rejectConversation(ConversationHandle conversation, std::uint32_t sipCode) override;
    int endConversation(ConversationHandle conversation) override;
    int sendDtmf(ConversationHandle conversation, std::uint32_t tone) override;
    int sendRinging(ConversationHandle conversation) override;
    void selectDevice(bool capture, const std::string& name) override;
    void setMute(bool capture, bool muted) override;
    void setVolume(bool capture, std::uint32_t level) override;
    int startReporter(ReporterHandle reporter, const CallQualityReporterConfig& config) override;
    void stopReporter(ReporterHandle reporter) override;
    void setCodecs(const std::vector<AudioCodecInfo>& codecs) override;
    std::string control(const std::string& command, const std::string& arguments) override;

    // The helper program beside the running program.
    static std::string defaultHelperPath();

private:
    // Starts the helper when none runs; false when it cannot. Lock held.
    bool ensureHelper();
    // Sends to the running helper; false when there is none. Lock held.
    bool sendLocked(const Wire::Message& message);
    void readLoop(int fd, pid_t pid);
    void dispatch(const Wire::Message& message);
    // The helper is gone: reports what it leaves behind.
    void helperEnded(pid_t pid);
    // Waits for the helper to exit, then kills it. Lock not held.
    static void reap(pid_t pid, int waitMs);

    const std::string m_helper;
    std::mutex m_mutex;
    BackendEvents* m_events = nullptr;
    int m_fd = -1;
    pid_t m_pid = -1;
    std::thread m_reader;
    std::set<AccountHandle> m_enabled;
    std::map<ConversationHandle, AccountHandle> m_conversations;
    // The conversations the helper has reported connected.
    std::set<ConversationHandle> m_connected;
    // Of playback [0] and capture [1]: the selected devices' names, and the
    // last mute and volume asked for (-1: never asked).
    std::string m_devices[2];
    int m_muted[2] = {-1, -1};
    int m_volume[2] = {-1, -1};
    // The codecs last given, sent again to every new helper.
    std::vector<AudioCodecInfo> m_codecs;
};

} // namespace CpSdk
} // namespace W4
