// The SIP side of the SDK inside its helper program: one pjsua instance,
// driven by the SDK's messages and reporting back on the same socket.
//
// One thread, the helper's main thread, owns all of the agent's state and
// does all of pjsua's SIP and RTP work: pjsua runs without worker threads,
// and run() polls pjsua, whose ioqueue also reads the socket. pjsua's callbacks (on that
// same thread, inside pjsua with pjsua's locks held) only copy what they
// report into a queue; the main loop handles the queue once pjsua has
// returned, so that no lock of the agent is ever held across a call into
// pjsua. Beside it run only the media stack's clock thread and the resolver's
// threads, which look host names up and hand the answers to pjsip (whose
// callbacks then may come on them, and queue as above).
#pragma once

#include <atomic>
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <pjsua-lib/pjsua.h>

#include "W4CpSdkWire.h"
#include "W4SuaRegGrant.h"
#include "W4SuaRegistrations.h"

namespace W4 {
namespace CpSdk {

class SipAgent {
public:
    // ---- Its life: pjsua's start, the main loop, the queue of what pjsua's
    // callbacks report, the shut-down and pjsua's log (W4CpSipAgent.cpp).
    explicit SipAgent(int fd);

    // Starts pjsua; false when it cannot.
    bool start();
    // Polls pjsua and the socket until "quit", the socket's end or *stop.
    void run(const volatile std::sig_atomic_t* stop);
    // Un-REGISTERs every account and ends pjsua.
    void shutdown();
    // Handles what pjsua's callbacks have queued.
    void handleQueued();
    static void onLog(int level, const char* data, int len);

    // ---- The SDK's messages and the reports to it (W4CpSipAgentWire.cpp).
    // Handles one message of the SDK; false on "quit".
    bool handle(const Wire::Message& message);
    void report(const Wire::Message& message);

    // ---- Accounts and registrations (W4CpSipAgentAccounts.cpp).
    // The service saw the network change to one that reaches the registrars.
    void handleNetworkChange();
    static void onRegState(pjsua_acc_id acc, pjsua_reg_info* info);
    static void onTransportState(pjsip_transport* transport, pjsip_transport_state state,
                                 const pjsip_transport_state_info* info);

    // ---- Calls (W4CpSipAgentCalls.cpp).
    // Sends the call-quality reports that are due.
    void tick();
    static void onIncomingCall(pjsua_acc_id acc, pjsua_call_id call, pjsip_rx_data* rdata);
    static void onCallState(pjsua_call_id call, pjsip_event* event);
    static void onCallMediaState(pjsua_call_id call);
    static void onCallRxOffer(pjsua_call_id call, const pjmedia_sdp_session* offer, void* reserved,
                              pjsip_status_code* code, pjsua_call_setting* opt);

private:
    // ---- Its life (W4CpSipAgent.cpp).
    // Queues work for the main loop; from pjsua's callbacks.
    void queue(std::function<void()> work);

    // ---- The SDK's messages and the reports to it (W4CpSipAgentWire.cpp).
    // Reads the SDK's messages until none is waiting; false at the socket's end.
    bool readMessages();
    static void onSocketRead(pj_ioqueue_key_t* key, pj_ioqueue_op_key_t* op, pj_ssize_t bytes);
    void status(std::uint32_t handle, std::uint32_t status, std::uint32_t reason, std::uint32_t code,
                const std::string& text);
    // The outcome of an operation on a conversation, for the SDK.
    void result(const std::string& operation, std::uint32_t conversation, pj_status_t status);

    // ---- Accounts and registrations (W4CpSipAgentAccounts.cpp).
    struct Account {
        pjsua_acc_id id = PJSUA_INVALID_ID;
        bool registered = false;
        bool active = false;      // between enabling and its unregistered report
        bool disabling = false;
        bool destroyed = false;   // destroyed while disabling: goes with the answer
        // Disabled while a REGISTER was unanswered: its answer is awaited
        // until the deadline, and a binding it made is then taken back.
        bool awaitingRegister = false;
        pj_time_val deadline{0, 0};
        std::string userAgent;
    };
    // What pjsua's registration callback reports, copied while pjsua holds it.
    struct RegReport {
        pjsua_acc_id acc = PJSUA_INVALID_ID;
        std::uint32_t handle = 0;
        int code = 0;
        std::string reason;
        pj_status_t result = PJ_SUCCESS;
        w4sua_reg_grant grant = W4SUA_REG_NOT_GRANTED;
        bool credentialsRefused = false;
        // Given up for a change of the network and sent again by pjsua.
        bool retried = false;
    };
    void enable(const Wire::Message& m);
    void disable(std::uint32_t handle, bool force);
    void destroy(std::uint32_t handle);
    // Whether the account's REGISTER is unanswered.
    static bool registrationPending(pjsua_acc_id acc);
    // Gives up on the REGISTERs awaited longer than that: the registrar may
    // keep their binding, which is reported.
    void endOverdueDisabling();
    // Moves the awaited REGISTERs out of pjsua's accounts while pjsua has
    // no room for another account: each one's registration is kept on its
    // own, which takes back a binding its answer makes
    // (W4SuaRegistrations.h).
    void makeRoomForAccount();
    // Tends the registrations kept on their own.
    void tendKept();
    // Reports the warnings of the registrations kept on their own.
    void reportKept(const w4sua_kept_changes& changes);
    // Ends a disabling: the account is removed and reported unregistered.
    void endDisabling(std::uint32_t handle, std::uint32_t code, const std::string& text);
    void regState(const RegReport& report);
    // The connection the accounts' registrations ride on is gone: they read
    // "registering" until pjsua's new registration over a new connection is
    // answered, and a failure of it is reported as any other.
    void registrationsLost(const std::vector<pjsua_acc_id>& accounts);
    // Longest scan of a port range for a free port.
    static constexpr pj_uint32_t ScanBoundMs = 2000;
    // A transport of the type in the port range; -1 when none can be made
    // within ScanBoundMs, and error says which ports were tried and why the
    // last failed (w4sua_transport_error).
    pjsua_transport_id transportFor(pjsip_transport_type_e type, unsigned minPort, unsigned maxPort,
                                    const std::string& caList, std::string* error);
    void removeAccount(Account& account);
    // Closes the transports no account uses any more.
    void releaseTransports();

    // ---- Calls (W4CpSipAgentCalls.cpp).
    // A conversation's pjsua call. pjsua gives an ended call's id to a later
    // call: the id names this call only while the call of that id carries
    // the conversation's number as its user data (userData()), which pjsua
    // clears for a later call and no later call is given.
    struct Call {
        pjsua_call_id id = PJSUA_INVALID_ID;
        bool answered = false;   // the 200 has gone out
        bool confirmed = false;
        bool endedHere = false;  // rejected or ended by the SDK's user
        std::uint32_t code = 0;  // the final response sent, when rejected
        std::uint32_t account = 0;
        bool audio = false;      // its audio is connected to the devices
        bool failed = false;     // ended here because an operation failed
        std::string failure;
        pj_time_val lastReport{0, 0};
        // Digits asked for that pjmedia's queue had no room for yet.
        std::string waitingDigits;
    };
    // What pjsua's call callbacks report, copied while pjsua holds it.
    struct CallReport {
        pjsua_call_id call = PJSUA_INVALID_ID;
        pjsip_inv_state state = PJSIP_INV_STATE_NULL;
        std::string remote;
        std::string statusText;
        // Ended because its remote SDP names an address its media cannot use.
        bool unusableAnswer = false;
        int conferenceSlot = -1;
        bool mediaActive = false;
        bool secure = false;
    };
    struct IncomingReport {
        pjsua_call_id call = PJSUA_INVALID_ID;
        // The conversation's number, given as the call came in.
        std::uint32_t conversation = 0;
        pjsua_acc_id acc = PJSUA_INVALID_ID;
        std::uint32_t handle = 0;
        std::string to, from;
        bool secure = false;
    };
    void incoming(const IncomingReport& report);
    void callState(const CallReport& report);
    void rxOffer(pjsua_call_id call, bool secure);
    // The conversation of a pjsua call; 0 when none.
    std::uint32_t conversationOf(pjsua_call_id call) const;
    // The pjsua user data of the conversation's call: its number.
    static void* userData(std::uint32_t conversation);
    // Whether the conversation was reported and has ended, or is ending
    // (ended here, or its end is queued): operations on it do nothing.
    bool ended(std::uint32_t conversation) const;
    void accept(std::uint32_t conversation);
    void reject(std::uint32_t conversation, std::uint32_t code);
    void end(std::uint32_t conversation);
    // The tones of one request of the SDK, as their characters.
    void dtmf(std::uint32_t conversation, const std::string& tones);
    // Moves the call's waiting digits into pjmedia's queue while it has
    // room; the first failure other than a full queue drops them. The SDK
    // is told how many left the queue (Wire::MaxWaitingTones).
    pj_status_t sendWaitingDigits(std::uint32_t conversation, Call& call);
    // The same for every call, from the main loop.
    void sendWaitingDigits();
    void ringing(std::uint32_t conversation);
    struct Reporter {
        std::uint32_t account = 0;
        std::uint32_t interval = 20;
        std::string uri;
    };
    void publish(const Reporter& reporter, pjsua_call_id call);

    // ---- Media, codecs and sound devices (W4CpSipAgentMedia.cpp).
    void callMedia(const CallReport& report);
    // Opens the selected devices (or the defaults) for calls.
    void openDevices();
    // Applies the last mute and volume asked for to the devices of calls.
    void applyDeviceControls();
    // Takes the SDK's codec list: which codecs calls use, in which order.
    void codecs(const Wire::Message& m);
    // Silence suppression of the calls to come.
    void silenceSuppression(bool on);
    // Echo cancellation of the open sound port and of those to come.
    void echoCancellation(bool on);
    // Connects the sound device to calls while a call has audio; the null
    // device's clock does not tick while nothing is connected.
    void updateSound();

    // ---- Its state.
    int m_fd;
    // The socket's reading through pjsua's ioqueue (on a duplicate of m_fd).
    pj_pool_t* m_pool = nullptr;
    pj_ioqueue_key_t* m_key = nullptr;
    pj_ioqueue_op_key_t m_readOp;
    bool m_readPending = false;
    bool m_socketEnded = false;
    std::deque<Wire::Message> m_inbox;
    std::vector<char> m_buffer = std::vector<char>(Wire::MaxMessage);
    std::mutex m_sendMutex;
    std::mutex m_queueMutex;  // only around m_queue, never across pjsua
    std::deque<std::function<void()>> m_queue;
    bool m_soundOpen = false;
    std::map<std::uint32_t, Account> m_accounts;
    std::set<std::string> m_caLists;
    std::map<std::uint32_t, Call> m_calls;
    // Given on pjsua's callback as a call comes in; never 0.
    std::atomic<std::uint32_t> m_nextConversation{1};
    std::map<std::uint32_t, Reporter> m_reporters;
    // Set going when the phone asked the SDK to watch the network.
    std::string m_captureDevice;  // names; empty: the system's default
    std::string m_playbackDevice;
    // Of playback [0] and capture [1]; -1: never asked.
    int m_muted[2] = {-1, -1};
    int m_volume[2] = {-1, -1};
    // The echo canceller's tail while it is on; 0 when it is off.
    unsigned m_echoTailMs = 0;
    // The user agents given, kept for the life of pjsua, which points at them.
    std::set<std::string> m_userAgents;
};

} // namespace CpSdk
} // namespace W4
