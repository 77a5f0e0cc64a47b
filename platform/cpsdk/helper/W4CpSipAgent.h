// The SIP side of the SDK inside its helper program: one pjsua instance,
// driven by the SDK's messages and reporting back on the same socket.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include <pjsua-lib/pjsua.h>

#include "W4CpSdkWire.h"

namespace W4 {
namespace CpSdk {

class SipAgent {
public:
    explicit SipAgent(int fd);

    // Starts pjsua; false when it cannot.
    bool start();
    // Handles one message of the SDK; false on "quit".
    bool handle(const Wire::Message& message);
    // Un-REGISTERs every account and ends pjsua.
    void shutdown();

    void report(const Wire::Message& message);
    // Sends the call-quality reports that are due; on the thread that reads the SDK's messages.
    void tick();

    // pjsua callbacks.
    static void onRegState(pjsua_acc_id acc, pjsua_reg_info* info);
    static void onLog(int level, const char* data, int len);
    static void onIncomingCall(pjsua_acc_id acc, pjsua_call_id call, pjsip_rx_data* rdata);
    static void onCallState(pjsua_call_id call, pjsip_event* event);
    static void onCallMediaState(pjsua_call_id call);
    static void onCallRxOffer(pjsua_call_id call, const pjmedia_sdp_session* offer, void* reserved,
                              pjsip_status_code* code, pjsua_call_setting* opt);

private:
    struct Account {
        pjsua_acc_id id = PJSUA_INVALID_ID;
        bool registered = false;
        bool active = false;      // between enabling and its unregistered report
        bool disabling = false;
        std::string userAgent;
    };

    struct Call {
        pjsua_call_id id = PJSUA_INVALID_ID;
        bool confirmed = false;
        bool endedHere = false;  // rejected or ended by the SDK's user
        std::uint32_t code = 0;  // the final response sent, when rejected
        std::uint32_t account = 0;
        pj_time_val lastReport{0, 0};
    };

    void incoming(pjsua_acc_id acc, pjsua_call_id call, pjsip_rx_data* rdata);
    void callState(pjsua_call_id call);
    void callMedia(pjsua_call_id call);
    void rxOffer(pjsua_call_id call, const pjmedia_sdp_session* offer);
    // The conversation of a pjsua call; 0 when none.
    std::uint32_t conversationOf(pjsua_call_id call) const;
    void accept(std::uint32_t conversation);
    void reject(std::uint32_t conversation, std::uint32_t code);
    void end(std::uint32_t conversation);
    void dtmf(std::uint32_t conversation, std::uint32_t tone);
    void ringing(std::uint32_t conversation);

    struct Reporter {
        std::uint32_t account = 0;
        std::uint32_t interval = 20;
        std::string uri;
    };
    void publish(const Reporter& reporter, pjsua_call_id call);

    // Opens the selected devices (or the defaults) for calls.
    void openDevices();
    // Applies the last mute and volume asked for to the devices of calls.
    void applyDeviceControls();

    void enable(const Wire::Message& m);
    // Takes the SDK's codec list: which codecs calls use, in which order.
    void codecs(const Wire::Message& m);
    void disable(std::uint32_t handle, bool force);
    void destroy(std::uint32_t handle);
    void status(std::uint32_t handle, std::uint32_t status, std::uint32_t reason, std::uint32_t code,
                const std::string& text);
    void regState(pjsua_acc_id acc, const pjsua_reg_info& info);
    // A transport of the type in the port range; -1 when none can be made.
    pjsua_transport_id transportFor(pjsip_transport_type_e type, unsigned minPort, unsigned maxPort,
                                    const std::string& caList);
    void removeAccount(Account& account);
    bool handleOf(pjsua_acc_id acc, std::uint32_t& handle);

    int m_fd;
    std::mutex m_sendMutex;
    std::recursive_mutex m_mutex;
    std::map<std::uint32_t, Account> m_accounts;
    std::set<std::string> m_caLists;
    std::map<std::uint32_t, Call> m_calls;
    std::uint32_t m_nextConversation = 1;
    std::map<std::uint32_t, Reporter> m_reporters;
    std::string m_captureDevice;  // names; empty: the system's default
    std::string m_playbackDevice;
    // Of playback [0] and capture [1]; -1: never asked.
    int m_muted[2] = {-1, -1};
    int m_volume[2] = {-1, -1};
    std::string m_userAgent;
};

} // namespace CpSdk
} // namespace W4
