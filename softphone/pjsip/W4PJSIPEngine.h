#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <pjsua-lib/pjsua.h>

#include "W4Engine.h"
#include "W4NetworkMonitor.h"
#include "W4PJSIPDtmfSender.h"
#include "W4PJSIPToneGeneratorTable.h"
#include "W4SuaRegistrations.h"

namespace W4 {

// The engine "pjsip": the engine interface over pjsua. One instance lives
// for the whole process; initialize starts pjsua and destroy stops it, and
// the two may alternate. pjsua's callbacks reach the instance through the
// process-wide singleton. Engine operations run on the main event loop.
class PJSIPEngine : public Engine {
public:
    explicit PJSIPEngine(Callbacks callbacks);
    ~PJSIPEngine() override;

    void destroy() override;
    bool isValid() override;
    const std::string& phoneState() const override;
    Result<AccountId> createAccount(const Options::Account& settings) override;
    Status registerAccount(const AccountId& accountId) override;
    Status deregisterAccount(const AccountId& accountId, bool force) override;
    Status enableRtcpXr(const AccountId& accountId, const Options::Account& settings, uint32_t interval) override;
    Status disableRtcpXr(const AccountId& accountId) override;
    void refreshDevices() override;
    const Devices& devices() const override;
    Status acceptCall(const CallId& callId) override;
    Status hangupCall(const CallId& callId) override;
    Status sendDtmf(const CallId& callId, const std::string& data) override;
    Result<CallInfo> makeCall(const AccountId& accountId, const Options::Callee& callee) override;
    Status rejectCall(const CallId& callId, uint32_t reason) override;
    const Codecs& codecs() const override;
    Status setCodecPriority(const std::string& codec, uint32_t priority) override;
    uint32_t ptime() const override;
    Status setPtime(uint32_t value) override;
    bool silenceSupression() const override;
    Status setSilenceSupression(bool isEnabled) override;
    bool autoEchoCancellation() const override;
    Status setAutoEchoCancellation(bool isEnabled) override;
    bool autoGainControl() const override;
    Status setAutoGainControl(bool isEnabled) override;
    void refreshActiveCalls() override;
    void initialize(const VariantMap& options) override;
    Status activateCaptureDevice(const DeviceId& device) override;
    Status activatePlaybackDevice(const DeviceId& device) override;
    Result<DeviceId> activeCaptureDevice() override;
    Result<DeviceId> activePlaybackDevice() override;
    Result<bool> isCaptureDeviceMuted(const DeviceId& device) const override;
    Result<bool> isPlaybackDeviceMuted(const DeviceId& device) const override;
    Status muteCaptureDevice(const DeviceId& device, bool muteFlag) override;
    Status mutePlaybackDevice(const DeviceId& device, bool muteFlag) override;
    Result<uint32_t> getCaptureDeviceVolume(const DeviceId& device) const override;
    Result<uint32_t> getPlaybackDeviceVolume(const DeviceId& device) const override;
    Status setCaptureDeviceVolume(const DeviceId& device, uint32_t volume) override;
    Status setPlaybackDeviceVolume(const DeviceId& device, uint32_t volume) override;

    // Re-reads pjsua's codec list.
    void retrieveCodecs();
    // isRestoring: applies the kept choice again to a newly opened sound port.
    Status setAutoEchoCancellation(bool isEnabled, bool isRestoring);
    // Ends the account's calls as the user's end does (W4SuaCallOperations.h);
    // pjsua picks each final answer.
    void stopActiveCalls(const AccountId& accountId);
    // The ids of the account's calls that pjsua still lists.
    std::vector<pjsua_call_id> callsOf(const AccountId& accountId) const;
    // The SIP Call-IDs of the account's calls that pjsua still lists.
    std::vector<std::string> ongoingCallsOf(const AccountId& accountId) const;

    // Registration reports, from pjsua's threads.
    void onRegistrationSuccess(AccountId accountId, const std::string& registrarAddress);
    void onRegistrationFailure(AccountId accountId, Status status);

    // Call reports, from pjsua's threads: each raises its callback there.
    void onIncomingCall(CallInfo info, pjsua_call_id pjsuaId, const std::string& sipCallId);
    void onAcceptedCall(CallId callId);
    void onDeclinedCall(CallId callId);
    void onFinishedCall(CallId callId);
    void onFailedCall(CallId callId, const Status& reason);
    void onUnsentCall(CallId callId, const Status& reason);
    void onRingingCall(CallId callId);
    void onCalleeNotFound(CallId callId);
    // Any end of a call, by its call id (0 for a call the engine gave none)
    // and its pjsua id (from pjsua's on_call_state, which holds the call's
    // dialog): the call id is forgotten on the main event loop, and a
    // transport kept for the call is closed there once the call's dialog has
    // ended too.
    void onCallEnded(CallId callId, pjsua_call_id pjsuaId, AccountId accountId, const std::string& sipCallId);
    // The pjsua call behind a call id: its pjsua id and whether it came in.
    // The engine's call ids name one call each and are never given to
    // another, as pjsua's own ids are: a call carries its id as its pjsua
    // user data (callData(), W4PJSIPCallEvents.h), and the pjsua id is the
    // call's only while the call of that id carries it.
    struct CallEntry {
        pjsua_call_id pjsuaId = PJSUA_INVALID_ID;
        bool incoming = false;
    };
    // The entry of the call id while the call is known, or none; main event
    // loop only.
    const CallEntry* callEntry(CallId callId) const;
    // Connects the call's audio with the sound device, both ways.
    void onActivatedMediaForCall(CallId callId);
    // Volume and mute changes of a device, from the audio system's thread.
    void onCaptureDeviceVolumeChanged(DeviceId deviceId, uint32_t volume, bool isMuted);
    void onPlaybackDeviceVolumeChanged(DeviceId deviceId, uint32_t volume, bool isMuted);
    // The tone generators of the confirmed calls.
    PJSIPToneGeneratorTable& toneGenerators() { return m_toneGenerators; }
    // The RFC 2833 digits of the calls.
    PJSIPDtmfSender& dtmfSender() { return m_dtmfSender; }

    // Whether the account's last registration report was a success; only
    // on the main event loop.
    bool isRegistered(AccountId accountId) const;

    // The longest a deregistration waits for the registrar's answer. The
    // client's requests queue behind it, so it stays well inside pjsua's
    // own bound for an un-REGISTER (unreg_timeout, 4 s); a registrar that
    // has not answered by then loses the binding at its expiry.
    static constexpr unsigned DeregistrationWaitMs = 1500;
    // How long a registration client that reads busy is given to leave
    // the callback of an answer already reported.
    static constexpr unsigned RegistrationSettleMs = 200;
    // How often the registrations kept on their own are tended.
    static constexpr unsigned KeptRegistrationTendMs = 200;

private:
    Status activateDevice(const DeviceId& device, bool capture);
    Result<DeviceId> activeDevice(bool capture);
    Result<DeviceId> activateDefaultDevice(bool capture);
    void restoreActiveDevices();
    // The device a refresh makes active on one side: the one of that name,
    // else the system's default, else the first; -1 when there is none.
    int deviceToRestore(const std::string& name, bool capture) const;
    int defaultDevice(bool capture) const;
    static std::string deviceName(int index);
    void applyEchoCancellation();

    bool m_isValid;
    Devices m_devices;
    Codecs m_codecs;
    std::set<AccountId> m_registeredAccounts;
    std::string m_activeCaptureDeviceName;
    std::string m_activePlaybackDeviceName;
    Network::Monitor::ListenerId m_networkListenerId;
    // The client's echo-cancellation choice, applied to every sound port
    // the engine opens.
    bool m_echoCancellation;
    // Each pjsua account's pending registration-error text (its pjsua user
    // data), kept until pjsua can report nothing more on the account.
    std::map<AccountId, std::unique_ptr<std::string>> m_pendingErrors;
    // The pjsua call behind each call id the service knows, noted ahead of
    // the call's first report and forgotten after its end's; main event loop
    // only. pjsua gives the id of an ended call to a later call, so a call
    // is named by its pjsua id and its SIP Call-ID together.
    std::map<CallId, CallEntry> m_calls;
    // Accounts the client deleted while their REGISTER was on its way: pjsua
    // keeps each until that REGISTER is answered, then deletes it (which
    // takes back a binding the answer made); the phone's end takes back
    // those still waiting. Each with its transport, the calls that keep it,
    // and the end of the wait for its REGISTER's answer should it make room
    // for another account.
    struct LeftAccount {
        int transportId;
        std::vector<std::string> calls;
        pj_time_val deadline;
    };
    std::map<AccountId, LeftAccount> m_leftAccounts;
    // Deletes a left account once its REGISTER is answered, or now.
    void deleteLeftAccount(AccountId accountId, bool now = false);
    // Whether the account's REGISTER (or un-REGISTER) is on its way.
    bool registrationBusy(AccountId accountId);
    // Moves left accounts out of pjsua while it has no room for another
    // account: each one's registration is kept on its own, which takes back
    // a binding its REGISTER's answer makes (W4SuaRegistrations.h).
    void makeRoomForAccount();
    // Frees a place in pjsua's table of transports for a new account that
    // fits none held, taking it from registrations that wait for their
    // REGISTER's answer.
    void makeRoomForTransport(const Options::Account& options);
    // Tends the registrations kept on their own; on the main event loop,
    // every KeptRegistrationTendMs while there are some.
    void tendKeptRegistrations();
    // Logs the warnings and lets go of the transports of the registrations
    // let go.
    void applyKeptChanges(const w4sua_kept_changes& changes);
    // Holds the transport for a registration kept on its own and tends the
    // kept registrations until none is left.
    void keepTending(int transportId);
    // Deletes the account from pjsua; its un-REGISTER's answer is awaited
    // on its own (w4sua_registrations_delete_account), with the transport held for it.
    pj_status_t deleteFromPjsua(AccountId accountId, int transportId);
    // Set while registrations are kept on their own.
    boost::shared_ptr<bool> m_keptTimer;
    // Fills pjsua's first transport slot for good (see initialize).
    pjsip_transport m_placeholderTransport;
    // The last registration id given to an account (W4SuaRegContact.h).
    unsigned m_registrationIds = 0;
    PJSIPToneGeneratorTable m_toneGenerators;
    PJSIPDtmfSender m_dtmfSender;
};

// A Status with the code and pjproject's text of the status as details.
Status pjStatusToStatus(Status::Code code, pj_status_t status);

// "sip:" user ["@" host] [";transport=" name]; "sip:" host when user is empty.
std::string packURI(const std::string& user, const std::string& host, const pj_str_t& transport);

} // namespace W4
