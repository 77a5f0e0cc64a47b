// The SIP agent's life: pjsua's start, the main loop, the queue of what
// pjsua's callbacks report, the shut-down, and pjsua's log.
#include "W4CpSipAgent.h"
#include "W4CpSipAgentPrivate.h"

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "W4CpSdkTypes.h"
#include "W4LogMask.h"
#include "W4SuaSettings.h"
#include "W4SuaPhoneEnd.h"

namespace W4 {
namespace CpSdk {

SipAgent* Detail::g_agent = nullptr;

using namespace Detail;

namespace {

// The helper's call slots.
constexpr unsigned MaxCalls = 4;

} // namespace

SipAgent::SipAgent(int fd) : m_fd(fd) {
    g_agent = this;
}

void SipAgent::onLog(int level, const char* data, int len) {
    if (!g_agent || len <= 0)
        return;
    std::string line(data, static_cast<size_t>(len));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    // The lines carry whole SIP messages: their secrets never leave the helper.
    LogMask::apply(line);
    // pjlib's levels: 0 and 1 errors, 2 warnings, 3 information, above that
    // detail; a level below 0 is taken as an error, never cast as it is.
    const LogLevel mapped = level <= 1 ? LogError : level == 2 ? LogWarning : level == 3 ? LogInfo : LogDebug;
    // Lines of the media stack go to its own subsystem, whose filter drops
    // its noise; the line starts with the sender's name.
    static const char* const media[] = {"pjsua_media", "pjsua_aud", "conference", "stream", "sound_port",
                                        "snd", "master_port", "rtcp", "jbuf", "transport_srtp", "srtp",
                                        "transport_udp", "codec", "ec", "resample", "wsola", "w4sua", "splitcomb"};
    const std::string sender = line.substr(line.find_first_not_of(' ') == std::string::npos ? 0 : line.find_first_not_of(' '));
    std::string subsystem = "SIP";
    for (const char* prefix : media)
        if (sender.compare(0, std::strlen(prefix), prefix) == 0)
            subsystem = "MEDIA_STACK";
    g_agent->report(Wire::Message("log").add(static_cast<std::uint32_t>(mapped)).add(subsystem).add(line));
}

void SipAgent::queue(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.push_back(std::move(work));
}

void SipAgent::handleQueued() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_queue.empty())
                return;
            work = std::move(m_queue.front());
            m_queue.pop_front();
        }
        work();
    }
}

bool SipAgent::start() {
    if (pjsua_create() != PJ_SUCCESS)
        return false;
    // What both engines set the same way (W4SuaSettings.h: pjsua runs no
    // thread of its own, the main loop polls it in run()), then the helper's own.
    pjsua_config config;
    pjsua_logging_config logging;
    pjsua_media_config media;
    w4sua_settings_default(&config, &logging, &media, MaxCalls);
    // SRTP keys also in the clear: the SDK offers SRTP on any transport (docs/pjsip-engine.md).
    config.srtp_secure_signaling = 0;
    // No User-Agent here: each account takes the one the SDK gives it (enable()).
    config.cb.on_reg_state2 = &SipAgent::onRegState;
    config.cb.on_transport_state = &SipAgent::onTransportState;
    config.cb.on_incoming_call = &SipAgent::onIncomingCall;
    config.cb.on_call_state = &SipAgent::onCallState;
    config.cb.on_call_media_state = &SipAgent::onCallMediaState;
    config.cb.on_call_rx_offer = &SipAgent::onCallRxOffer;
    // The refusals of remote requests pjsua would act on by itself come with
    // the shared settings (W4SuaRemoteRequests.h).

    // The SDK's log: lines up to level 4, each its sender and text (onLog).
    logging.level = 4;
    logging.console_level = 4; // the level up to which lines reach the callback
    logging.decor = PJ_LOG_HAS_SENDER | PJ_LOG_HAS_SPACE;
    logging.cb = &SipAgent::onLog;

    // The SDK's sound keeps pjsua's defaults; the echo canceller is off, as
    // on both engines, until the SDK asks for it (echoCancellation()).
    m_echoTailMs = media.ec_tail_len;

    if (w4sua_settings_init(&config, &logging, &media) != PJ_SUCCESS)
        return false;
    // The modules and hooks both engines install, in the same order. The
    // resolver looks host names (registrars, proxies, call-quality report
    // targets) up on threads of its own, and this thread goes on answering
    // the SDK.
    if (w4sua_settings_install(pjsua_get_pjsip_endpt(), 0, nullptr) != PJ_SUCCESS)
        return false;
    // Nothing drives the conference bridge until a call has audio (updateSound).
    pjsua_set_no_snd_dev();
    return pjsua_start() == PJ_SUCCESS;
}

void SipAgent::run(const volatile std::sig_atomic_t* stop) {
    // The SDK's messages come through pjsua's ioqueue, which wakes for them.
    // Reads are only ever started asynchronously, so the socket can stay
    // blocking for report(), whatever the ioqueue made of it.
    m_pool = pjsua_pool_create("w4sdksocket", 512, 512);
    const int readFd = ::dup(m_fd);
    pj_ioqueue_callback callbacks;
    pj_bzero(&callbacks, sizeof callbacks);
    callbacks.on_read_complete = &SipAgent::onSocketRead;
    if (!m_pool || readFd < 0 ||
        pj_ioqueue_register_sock(m_pool, pjsip_endpt_get_ioqueue(pjsua_get_pjsip_endpt()), readFd, this, &callbacks,
                                 &m_key) != PJ_SUCCESS) {
        if (readFd >= 0)
            ::close(readFd);
        return;
    }
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK);
    while (!*stop) {
        handleQueued();
        if (!readMessages() && m_inbox.empty())
            break;
        while (!m_inbox.empty()) {
            const Wire::Message message = std::move(m_inbox.front());
            m_inbox.pop_front();
            if (!handle(message))
                return;
            handleQueued();
        }
        if (m_socketEnded)
            break;
        tick();
        sendWaitingDigits();
        endOverdueDisabling();
        tendKept();
        // The longest pjsua waits when nothing comes. While a call is up its
        // media threads may schedule timers, which do not wake a wait that has
        // begun: then 50 ms, well within SIP's 500 ms T1; else 500 ms, which
        // only bounds how late SIGTERM is seen (a signal also ends the wait).
        pjsua_handle_events(m_calls.empty() ? 500 : 50);
    }
}

void SipAgent::shutdown() {
    handleQueued();
    if (m_key) {
        pj_ioqueue_unregister(m_key); // closes the duplicate
        m_key = nullptr;
    }
    // pjsua's accounts are un-REGISTERed, each once its REGISTER (if one is
    // on its way) is answered, and the registrations kept on their own are
    // taken back once answered, within the phone's end (W4SuaPhoneEnd.h).
    pj_time_val start;
    pj_gettickcount(&start);
    m_accounts.clear();
    w4sua_phone_end(start);
}

} // namespace CpSdk
} // namespace W4
