#include "W4CpSdkSipBackend.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "W4CpSdkLocalBackend.h"

namespace W4 {
namespace CpSdk {

std::unique_ptr<Backend> makeBackend() {
    // Tests of the SDK's rules alone use the in-process back end.
    const char* kind = std::getenv("W4_CPSDK_BACKEND");
    if (kind && std::string(kind) == "local")
        return std::unique_ptr<Backend>(new LocalBackend());
    return std::unique_ptr<Backend>(new SipBackend(SipBackend::defaultHelperPath()));
}

namespace {

// The codec list as the helper takes it: name, enabled flag and priority of
// each codec in turn.
Wire::Message codecMessage(const std::vector<AudioCodecInfo>& codecs) {
    Wire::Message message("codecs");
    for (const AudioCodecInfo& codec : codecs)
        message.add(codec.codecName).add(codec.enabled).add(codec.priority);
    return message;
}

std::vector<MediaInfo> audioMedia(bool secure) {
    MediaInfo audio;
    audio.mediaType = MediaAudio;
    audio.direction = 1;
    if (secure) {
        audio.encryption.mode = EncryptionSrtp;
        audio.encryption.secure = true;
    }
    return {audio};
}

} // namespace

std::string SipBackend::defaultHelperPath() {
    std::vector<char> self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    std::string dir = n > 0 ? std::string(self.data(), static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    return dir + "TalvoSoftphoneSipHelper";
}

SipBackend::SipBackend(std::string helper)
    : m_helper(std::move(helper)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SipBackend::~SipBackend() {
    stop();
    if (m_reader.joinable())
        m_reader.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        reapLeftLocked();
    }
    if (m_wake >= 0)
        ::close(m_wake);
}

void SipBackend::start(BackendEvents* events) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events = events;
    // The helper starts with the phone, so that a missing helper shows at once.
    if (!ensureHelper() && m_events)
        m_events->phoneError("SIP", PhoneErrorEvent{"the SIP helper " + m_helper + " could not be started"});
}

bool SipBackend::ensureHelper() {
    if (m_pid > 0)
        return m_givenUp.empty();
    if (m_wake < 0)
        return false;
    // The last helper's thread has reported its end and only returns.
    if (m_reader.joinable())
        m_reader.join();
    reapLeftLocked();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    const pid_t parent = ::getpid();
    const std::string path = m_helper;
    rlimit limit{};
    const int lastFd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 1
                           : 65535;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The signals the service takes on its main thread only are blocked
        // in its other threads; the helper starts with none blocked.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::getppid() != parent)
            ::_exit(1);
        if (fds[1] == 3)
            ::fcntl(3, F_SETFD, 0);
        else if (::dup2(fds[1], 3) < 0)
            ::_exit(127);
        // The helper keeps its socket and nothing else of this process: not
        // its input, nor a descriptor that a library left open over exec
        // (the other engine's SIP and RTP sockets among them).
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != 0)
            ::dup2(null, 0);
        if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
            for (int fd = 4; fd <= lastFd; ++fd)
                ::close(fd);
        char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("3"), nullptr};
        ::execv(path.c_str(), argv);
        ::_exit(127);
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    m_fd = fds[0];
    m_pid = pid;
    m_queue.clear();
    m_queued = 0;
    m_ping = 0;
    m_pingPending = false;
    m_lastPong = Clock::now() - PingInterval;
    m_answered = false;
    m_quitting = false;
    m_givenUp.clear();
    m_reader = std::thread([this, fd = fds[0], pid] { readLoop(fd, pid); });
    if (!m_codecs.empty())
        sendLocked(codecMessage(m_codecs));
    if (m_silenceSuppression >= 0)
        sendLocked(Wire::Message("vad").add(m_silenceSuppression == 1));
    if (m_echoCancellation >= 0)
        sendLocked(Wire::Message("echo").add(m_echoCancellation == 1));
    for (int i = 0; i < 2; ++i) {
        if (!m_devices[i].empty())
            sendLocked(Wire::Message("device").add(i == 1).add(m_devices[i]));
        if (m_muted[i] >= 0)
            sendLocked(Wire::Message("mute").add(i == 1).add(m_muted[i] == 1));
        if (m_volume[i] >= 0)
            sendLocked(Wire::Message("volume").add(i == 1).add(static_cast<std::uint32_t>(m_volume[i])));
    }
    // An exec failure shows as the helper's end.
    return true;
}

bool SipBackend::sendLocked(const Wire::Message& message) {
    if (m_pid <= 0 || !m_givenUp.empty())
        return false;
    std::string bytes = message.encode();
    if (bytes.size() > Wire::MaxMessage)
        return false;
    if (m_queue.empty()) {
        ssize_t sent;
        do
            sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        while (sent < 0 && errno == EINTR);
        if (sent == static_cast<ssize_t>(bytes.size()))
            return true;
        // A socket that is gone shows as the helper's end to its thread.
        if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS))
            return false;
        m_queueStalled = Clock::now();
    }
    if (m_queued + bytes.size() > MaxQueued) {
        giveUpLocked("the SIP helper stopped reading its messages");
        return false;
    }
    m_queued += bytes.size();
    m_queue.push_back(std::move(bytes));
    wake();
    return true;
}

void SipBackend::flushLocked() {
    while (!m_queue.empty() && m_fd >= 0) {
        const std::string& bytes = m_queue.front();
        ssize_t sent;
        do
            sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        while (sent < 0 && errno == EINTR);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS))
            return;
        // Sent, or the socket is gone (its end shows on reading).
        m_queued -= bytes.size();
        m_queue.pop_front();
        m_queueStalled = Clock::now();
        if (sent < 0) {
            m_queue.clear();
            m_queued = 0;
        }
    }
}

void SipBackend::giveUpLocked(const std::string& why) {
    if (m_pid <= 0 || !m_givenUp.empty())
        return;
    m_givenUp = why;
    ::kill(m_pid, SIGKILL);
    m_queue.clear();
    m_queued = 0;
    wake();
}

void SipBackend::wake() {
    const std::uint64_t one = 1;
    if (m_wake >= 0 && ::write(m_wake, &one, sizeof one) < 0) {
        // Already signalled: the counter is full, which wakes the thread too.
    }
}

void SipBackend::checkLivenessLocked(Clock::time_point now) {
    if (m_quitting || !m_givenUp.empty())
        return;
    if (m_pingPending && now - m_pingSent > (m_answered ? AnswerBound : StartBound)) {
        giveUpLocked(m_answered ? "the SIP helper stopped answering" : "the SIP helper did not start");
        return;
    }
    if (!m_queue.empty() && now - m_queueStalled > AnswerBound) {
        giveUpLocked("the SIP helper stopped reading its messages");
        return;
    }
    if (!m_pingPending && now - m_lastPong >= PingInterval) {
        m_pingPending = true;
        m_pingSent = now;
        sendLocked(Wire::Message(Wire::Ping).add(static_cast<std::uint64_t>(++m_ping)));
    }
}

void SipBackend::restartClocksLocked(Clock::time_point now) {
    if (m_pingPending)
        m_pingSent = now;
    if (!m_queue.empty())
        m_queueStalled = now;
}

void SipBackend::stop() {
    pid_t pid;
    std::thread reader;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events = nullptr;
        pid = m_pid;
        if (pid > 0) {
            sendLocked(Wire::Message("quit"));
            m_quitting = true;
        }
        reader.swap(m_reader);
        m_enabled.clear();
        m_conversations.clear();
        m_connected.clear();
        m_dtmfRefusals.clear();
        m_waitingTones.clear();
    }
    if (!reader.joinable())
        return;
    // The helper un-REGISTERs its accounts, then exits; its end stops the
    // thread. One that takes too long is killed.
    const auto deadline = Clock::now() + QuitBound;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_pid != pid || m_pid <= 0)
                break;
            if (Clock::now() > deadline) {
                // Its thread kills it and waits a bounded time for its end.
                giveUpLocked("the SIP helper did not quit");
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reader.join();
}

bool SipBackend::reap(pid_t pid, std::chrono::milliseconds wait) {
    Clock::time_point deadline = Clock::now() + wait;
    bool killed = false;
    for (;;) {
        const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD))
            return true;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            // A helper in uninterruptible sleep ends only when it wakes.
            if (killed)
                return false;
            ::kill(pid, SIGKILL);
            killed = true;
            deadline = now + ReapBound;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void SipBackend::reapLeftLocked() {
    for (auto it = m_unreaped.begin(); it != m_unreaped.end();) {
        const pid_t got = ::waitpid(*it, nullptr, WNOHANG);
        if (got == *it || (got < 0 && errno == ECHILD))
            it = m_unreaped.erase(it);
        else
            ++it;
    }
}

void SipBackend::readLoop(int fd, pid_t pid) {
    bool givenUp = false;
    // The socket was readable at the last look, and since when it has been
    // readable without a pause.
    bool unread = false;
    Clock::time_point unreadSince = Clock::now();
    Clock::time_point lastTurn = Clock::now();
    for (;;) {
        bool writing;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const Clock::time_point now = Clock::now();
            // A turn takes at most the poll's bound and one batch: a longer
            // pause is this process's own, not the helper's.
            if (now - lastTurn > HeldUpBound)
                restartClocksLocked(now);
            lastTurn = now;
            flushLocked();
            // The helper is judged on what it sent: a pong may be waiting.
            // Only a helper that keeps the socket full for that long is
            // judged while it talks.
            if (!unread || now - unreadSince > AnswerBound)
                checkLivenessLocked(now);
            givenUp = !m_givenUp.empty();
            writing = !m_queue.empty();
        }
        if (givenUp)
            break;
        pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0}, {m_wake, POLLIN, 0}};
        if (::poll(fds, 2, unread ? 0 : 200) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            while (::read(m_wake, &count, sizeof count) > 0) {
            }
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            unread = false;
            continue;
        }
        if (!unread)
            unreadSince = Clock::now();
        unread = true;
        // A bounded batch, so that the queue gets its turn while the helper
        // talks a lot; the next turn looks again before it judges.
        bool ended = false;
        for (int i = 0; i < 64; ++i) {
            Wire::Message message;
            const int got = Wire::receive(fd, message);
            if (got == 0) {
                ended = true;
                break;
            }
            if (got < 0)
                break;
            if (message.name() == Wire::Pong) {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_pingPending && message.text(0) == std::to_string(m_ping)) {
                    m_pingPending = false;
                    m_answered = true;
                    m_lastPong = Clock::now();
                }
                continue;
            }
            dispatch(message);
        }
        if (ended)
            break;
    }
    if (!reap(pid, givenUp ? std::chrono::milliseconds(0) : std::chrono::milliseconds(3000))) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unreaped.push_back(pid);
    }
    helperEnded(pid);
}

void SipBackend::helperEnded(pid_t pid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pid != pid)
        return;
    ::close(m_fd);
    m_fd = -1;
    m_pid = -1;
    m_queue.clear();
    m_queued = 0;
    const std::string why = m_givenUp.empty() ? std::string("the SIP helper ended") : m_givenUp;
    m_givenUp.clear();
    if (!m_events)
        return;
    m_events->phoneError("SIP", PhoneErrorEvent{why});
    for (const auto& entry : m_conversations) {
        ConversationEndedEvent event;
        event.endReason = EndFailed;
        event.signallingEndEvent = "helper ended";
        m_events->conversationEnded(entry.first, event);
    }
    m_conversations.clear();
    m_connected.clear();
    m_dtmfRefusals.clear();
    m_waitingTones.clear();
    for (AccountHandle account : m_enabled) {
        AccountStatusChangedEvent event;
        event.accountStatus = StatusUnregistered;
        event.reason = 3;
        event.statusText = "SIP helper ended";
        m_events->accountStatus(account, event);
    }
    m_enabled.clear();
}

void SipBackend::dispatch(const Wire::Message& m) {
    std::lock_guard<std::mutex> lock(m_mutex);
    BackendEvents* events = m_events;
    if (!events)
        return;
    const std::string& name = m.name();
    if (name == "status") {
        AccountStatusChangedEvent event;
        event.accountStatus = m.number(1);
        event.reason = m.number(2);
        event.signalingStatusCode = m.number(3);
        event.statusText = m.text(4);
        if (event.accountStatus == StatusUnregistered)
            m_enabled.erase(m.number(0));
        events->accountStatus(m.number(0), event);
    } else if (name == "error") {
        events->accountError(m.number(0), AccountErrorEvent{m.text(1)});
    } else if (name == "new") {
        NewConversationEvent event;
        event.account = m.number(1);
        event.conversationType = ConversationIncoming;
        event.localAddress = m.text(2);
        event.remoteAddress = m.text(3);
        event.remoteMediaInfo = audioMedia(m.flag(4));
        m_conversations[m.number(0)] = event.account;
        events->newConversation(m.number(0), event);
    } else if (name == "state") {
        ConversationStateChangedEvent event;
        event.conversationState = m.number(1);
        event.remoteAddress = m.text(2);
        if (event.conversationState == StateConnected && m_conversations.count(m.number(0)))
            m_connected.insert(m.number(0));
        events->conversationState(m.number(0), event);
    } else if (name == "ended") {
        ConversationEndedEvent event;
        event.endReason = m.number(1);
        event.sipResponseCode = m.number(2);
        event.signallingEndEvent = m.text(3);
        event.signallingEndReason = m.text(4);
        m_conversations.erase(m.number(0));
        m_connected.erase(m.number(0));
        m_dtmfRefusals.erase(m.number(0));
        m_waitingTones.erase(m.number(0));
        events->conversationEnded(m.number(0), event);
    } else if (name == "media-change") {
        events->mediaChangeRequest(m.number(0), MediaChangeRequestEvent{audioMedia(m.flag(1))});
    } else if (name == "media-dtmf") {
        // Whether the conversation's session carries tones (empty), or why
        // not, from every media update and before the state it connects in.
        if (m_conversations.count(m.number(0)))
            m_dtmfRefusals[m.number(0)] = m.text(1);
    } else if (name == "dtmf-out") {
        // Tones gone from the helper's queue: sent on, or dropped.
        const auto waiting = m_waitingTones.find(m.number(0));
        if (waiting != m_waitingTones.end())
            waiting->second -= std::min<size_t>(waiting->second, m.number(1));
    } else if (name == "media") {
        std::vector<MediaInfo> local = audioMedia(m.flag(1));
        local[0].localPort = m.integer(2);
        local[0].remotePort = m.integer(3);
        local[0].payloadType = m.integer(4);
        events->mediaChanged(m.number(0), MediaChangedEvent{local});
    } else if (name == Wire::Result) {
        // A failed accept also ends its call, which the helper reports; the
        // other operations' failures are only logged.
        if (!m.flag(2))
            events->log(LogError, "SIP", m.text(0) + " of conversation " + m.text(1) + " failed: " + m.text(3));
    } else if (name == "log") {
        const std::uint32_t level = m.number(0);
        events->log(level >= LogError && level <= LogDebug ? static_cast<LogLevel>(level) : LogError, m.text(1),
                    m.text(2));
    } else if (name == "phone-error") {
        events->phoneError(m.text(0), PhoneErrorEvent{m.text(1)});
    }
}

int SipBackend::enableAccount(AccountHandle account, const AccountSettings& s, const ConversationSettings& c) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Wire::Message message("enable");
    message.add(account)
        .add(s.username)
        .add(s.domain)
        .add(s.password)
        .add(s.userAgent)
        .add(s.sipTransportType)
        .add(s.minSipPort)
        .add(s.maxSipPort)
        .add(s.useOutbound ? s.outboundProxy : std::string())
        .add(s.tlsCaListFile)
        .add(s.keepAliveMode)
        .add(c.minRtpPortAudio)
        .add(c.maxRtpPortAudio);
    // The helper has no room for another account.
    if (m_enabled.size() >= MaxAccounts && !m_enabled.count(account))
        return BadState;
    if (!ensureHelper() || !sendLocked(message)) {
        if (m_events) {
            AccountStatusChangedEvent event;
            event.accountStatus = StatusUnregistered;
            event.reason = 3;
            event.statusText = "SIP helper unavailable";
            m_events->accountStatus(account, event);
        }
        return BadState;
    }
    m_enabled.insert(account);
    return Ok;
}

int SipBackend::disableAccount(AccountHandle account, bool force) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_enabled.count(account))
        return NotFound;
    if (!sendLocked(Wire::Message("disable").add(account).add(force)))
        return BadState;
    return Ok;
}

void SipBackend::destroyAccount(AccountHandle account) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_enabled.erase(account);
    sendLocked(Wire::Message("destroy").add(account));
}

int SipBackend::acceptConversation(ConversationHandle conversation, const MediaInfo& localMedia) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_conversations.count(conversation))
        return NotFound;
    if (m_connected.count(conversation))
        return BadState;
    return sendLocked(Wire::Message("accept").add(conversation).add(localMedia.encryption.mode == EncryptionSrtp))
               ? Ok
               : BadState;
}

int SipBackend::rejectConversation(ConversationHandle conversation, std::uint32_t sipCode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_conversations.count(conversation))
        return NotFound;
    if (sipCode < 300 || sipCode > 699 || m_connected.count(conversation))
        return BadState;
    return sendLocked(Wire::Message("reject").add(conversation).add(sipCode)) ? Ok : BadState;
}

int SipBackend::endConversation(ConversationHandle conversation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_conversations.count(conversation))
        return NotFound;
    return sendLocked(Wire::Message("end").add(conversation)) ? Ok : BadState;
}

int SipBackend::sendDtmf(ConversationHandle conversation, const std::string& tones, std::string& refusal) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_conversations.count(conversation))
        return NotFound;
    // Tones go only into an answered call's audio.
    if (!m_connected.count(conversation))
        return BadState;
    // A session that cannot carry them, as the helper judged its last media
    // update: refused here with the helper's reason, not taken and then
    // dropped by the helper.
    const auto refused = m_dtmfRefusals.find(conversation);
    if (refused != m_dtmfRefusals.end() && !refused->second.empty()) {
        refusal = refused->second;
        return NotSupported;
    }
    // The helper keeps a bounded queue of tones waiting for the media
    // stack: tones that would not fit are refused here, whole, rather than
    // taken and then dropped by the helper. One message carries them all,
    // so that the call's end, or the helper's quit, never waits behind a
    // message per tone.
    size_t& waiting = m_waitingTones[conversation];
    if (waiting + tones.size() > Wire::MaxWaitingTones) {
        refusal = "the call has " + std::to_string(waiting) + " DTMF digits waiting to be sent: at most " +
                  std::to_string(Wire::MaxWaitingTones) + " wait at a time";
        return NotSupported;
    }
    if (tones.empty())
        return Ok;
    if (!sendLocked(Wire::Message("dtmf").add(conversation).add(tones)))
        return BadState;
    waiting += tones.size();
    return Ok;
}

int SipBackend::sendRinging(ConversationHandle conversation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_conversations.count(conversation))
        return NotFound;
    return sendLocked(Wire::Message("ringing").add(conversation)) ? Ok : BadState;
}

void SipBackend::selectDevice(bool capture, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices[capture ? 1 : 0] = name;
    sendLocked(Wire::Message("device").add(capture).add(name));
}

void SipBackend::setMute(bool capture, bool muted) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_muted[capture ? 1 : 0] = muted ? 1 : 0;
    sendLocked(Wire::Message("mute").add(capture).add(muted));
}

void SipBackend::setVolume(bool capture, std::uint32_t level) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_volume[capture ? 1 : 0] = static_cast<int>(level);
    sendLocked(Wire::Message("volume").add(capture).add(level));
}

void SipBackend::handleNetworkChange() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A helper started later registers its accounts on the network of then:
    // nothing is kept for it.
    sendLocked(Wire::Message("network-change"));
}

void SipBackend::setCodecs(const std::vector<AudioCodecInfo>& codecs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_codecs = codecs;
    sendLocked(codecMessage(m_codecs));
}

void SipBackend::setSilenceSuppression(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silenceSuppression = on ? 1 : 0;
    sendLocked(Wire::Message("vad").add(on));
}

void SipBackend::setEchoCancellation(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_echoCancellation = on ? 1 : 0;
    sendLocked(Wire::Message("echo").add(on));
}

int SipBackend::startReporter(ReporterHandle reporter, const CallQualityReporterConfig& config) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Wire::Message message("reporter");
    message.add(reporter).add(config.accountId).add(config.reportingIntervalSeconds).add(config.reportingServiceSipUri);
    return ensureHelper() && sendLocked(message) ? Ok : BadState;
}

void SipBackend::stopReporter(ReporterHandle reporter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    sendLocked(Wire::Message("reporter-stop").add(reporter));
}

std::string SipBackend::control(const std::string& command, const std::string&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (command == "helper-pid")
        return "ok " + std::to_string(m_pid);
    if (command == "silent")
        return "ok";
    return "error unknown command " + command;
}

} // namespace CpSdk
} // namespace W4
