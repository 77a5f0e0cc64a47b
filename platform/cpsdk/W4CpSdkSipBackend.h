// The back end that speaks real SIP: a helper program of ours on pjsua, in
// a process of its own so that it does not share pjsua with another engine
// of the same service. Operations become messages to the helper; its reports
// are read by a thread of this back end and handed to BackendEvents, which
// only queues them. The helper lives from start until stop; it ends by
// itself when this process or its socket goes. When it dies early, every
// enabled account is reported unregistered and every conversation ended, and
// the next enabling starts a new helper.
//
// No operation waits for the helper: a message the socket does not take at
// once waits in a bounded queue that the I/O thread writes out. A helper
// that leaves that queue undrained, or does not answer the I/O thread's
// "ping" with its "pong", for AnswerBound is taken for dead: it is killed
// and reported as above. The helper is judged only once everything it has
// sent is read, and only on time this process was running: when the I/O
// thread itself was held up (the process stopped, swapped out or starved)
// for HeldUpBound, the helper's time to answer starts again. A killed helper
// is waited for at most ReapBound; one that has not ended by then is
// reaped later, and a new one may start meanwhile.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
    int sendDtmf(ConversationHandle conversation, const std::string& tones, std::string& refusal) override;
    int sendRinging(ConversationHandle conversation) override;
    void selectDevice(bool capture, const std::string& name) override;
    void setMute(bool capture, bool muted) override;
    void setVolume(bool capture, std::uint32_t level) override;
    int startReporter(ReporterHandle reporter, const CallQualityReporterConfig& config) override;
    void stopReporter(ReporterHandle reporter) override;
    void setCodecs(const std::vector<AudioCodecInfo>& codecs) override;
    void setSilenceSuppression(bool on) override;
    void setEchoCancellation(bool on) override;
    void handleNetworkChange() override;
    std::string control(const std::string& command, const std::string& arguments) override;

    // The helper program beside the running program.
    static std::string defaultHelperPath();

    // How long the helper may leave a ping unanswered or the queue undrained.
    static constexpr std::chrono::milliseconds AnswerBound{4000};
    // The same for the first ping, which waits for pjsua to start.
    static constexpr std::chrono::milliseconds StartBound{10000};
    // How long after a pong the next ping goes.
    static constexpr std::chrono::milliseconds PingInterval{1000};
    // How long stop lets the helper un-REGISTER before it kills it: the
    // phone's end has about two seconds, within which the helper awaits
    // unanswered REGISTERs a little, un-REGISTERs and gives up the rest.
    static constexpr std::chrono::milliseconds QuitBound{2200};
    // Most accounts enabled at once, as many as the helper's SIP stack has
    // room for: an account beyond them is not enabled.
    static constexpr size_t MaxAccounts = 8;
    // Most bytes waiting for the helper's socket.
    static constexpr size_t MaxQueued = 1 << 20;
    // A pause of the I/O thread this long means this process was held up.
    static constexpr std::chrono::milliseconds HeldUpBound{1000};
    // How long a killed helper is waited for before it is left to be reaped later.
    static constexpr std::chrono::milliseconds ReapBound{2000};

private:
    typedef std::chrono::steady_clock Clock;

    // Starts the helper when none runs; false when it cannot. Lock held.
    bool ensureHelper();
    // Sends to the running helper without blocking, queueing what the socket
    // does not take; false when there is none or it was given up. Lock held.
    bool sendLocked(const Wire::Message& message);
    // Writes out what the queue holds as far as the socket takes it. Lock held.
    void flushLocked();
    // Kills a helper that stopped answering or reading; its I/O thread then
    // reports its end. Lock held.
    void giveUpLocked(const std::string& why);
    // Wakes the I/O thread.
    void wake();
    // The I/O thread of one helper: reads its reports, writes the queue out,
    // checks that it answers; reports its end.
    void readLoop(int fd, pid_t pid);
    // Liveness: queues a ping when due; gives the helper up when a ping or
    // the queue waited too long. Call it only when the socket holds nothing
    // unread. Lock held.
    void checkLivenessLocked(Clock::time_point now);
    // This process was held up: what the helper is waiting to answer or to
    // read is timed from now. Lock held.
    void restartClocksLocked(Clock::time_point now);
    void dispatch(const Wire::Message& message);
    // The helper is gone: reports what it leaves behind.
    void helperEnded(pid_t pid);
    // Waits up to waitMs for the helper to exit, then kills it and waits up
    // to ReapBound; false when it has not ended by then. Lock not held.
    static bool reap(pid_t pid, std::chrono::milliseconds wait);
    // Reaps the helpers that had not ended when they were given up. Lock held.
    void reapLeftLocked();

    const std::string m_helper;
    std::mutex m_mutex;
    BackendEvents* m_events = nullptr;
    int m_fd = -1;
    pid_t m_pid = -1;
    std::thread m_reader;
    // Killed helpers that had not ended within ReapBound.
    std::vector<pid_t> m_unreaped;
    // Wakes the I/O thread (an eventfd, for the back end's life).
    int m_wake = -1;
    // Encoded messages the socket has not taken yet, their size, and since
    // when the head has waited without the socket taking anything.
    std::deque<std::string> m_queue;
    size_t m_queued = 0;
    Clock::time_point m_queueStalled;
    // Liveness of the running helper: the last ping's number, whether it is
    // unanswered and since when, the last pong, and whether any came.
    std::uint64_t m_ping = 0;
    bool m_pingPending = false;
    Clock::time_point m_pingSent;
    Clock::time_point m_lastPong;
    bool m_answered = false;
    // The helper was asked to quit (no more pings), or given up (why).
    bool m_quitting = false;
    std::string m_givenUp;
    std::set<AccountHandle> m_enabled;
    std::map<ConversationHandle, AccountHandle> m_conversations;
    // The conversations the helper has reported connected.
    std::set<ConversationHandle> m_connected;
    // Why the conversation's session, as last reported, carries no tones
    // (empty: it carries them); none before its first media update.
    std::map<ConversationHandle, std::string> m_dtmfRefusals;
    // The tones of each conversation sent to the helper and not yet
    // reported gone from its queue (Wire::MaxWaitingTones).
    std::map<ConversationHandle, size_t> m_waitingTones;
    // Of playback [0] and capture [1]: the selected devices' names, and the
    // last mute and volume asked for (-1: never asked).
    std::string m_devices[2];
    int m_muted[2] = {-1, -1};
    int m_volume[2] = {-1, -1};
    // The codecs last given, sent again to every new helper.
    std::vector<AudioCodecInfo> m_codecs;
    // Silence suppression and echo cancellation as last asked for, sent
    // again to every new helper (-1: never asked).
    int m_silenceSuppression = -1;
    int m_echoCancellation = -1;
};

} // namespace CpSdk
} // namespace W4
