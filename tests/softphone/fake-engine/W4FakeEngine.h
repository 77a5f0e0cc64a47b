#pragma once

#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "W4Engine.h"
#include "W4Singleton.h"

namespace W4 {
namespace Test {

// An engine for tests of the service over its pipes. It is registered as the
// "counterpath" engine of the test build of the service (the product has no
// such engine on this platform). It starts unless the engine options hold
// "fail": true, and appends one line per operation it is asked for to the file
// named by W4_FAKE_ENGINE_RECORD, when that variable is set.
class FakeEngine : public Engine {
public:
    explicit FakeEngine(Callbacks callbacks);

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

    // Appends a line to the record file, when there is one.
    void record(const std::string& line) const;

    // ---- accounts and calls (W4FakeEngine.cpp) ----
    // Accounts get the ids 1, 2, ... and outgoing calls 100, 101, ...; tests
    // make the engine report what a SIP peer would through the control
    // commands listed in W4FakeEngine.cpp.

    // The next request of the operation answers the status instead.
    void failNext(const std::string& operation, const Status& status);
    // What an engine call reports as its duration from now on.
    void setDuration(CallId callId, uint32_t seconds);
    uint32_t duration(CallId callId) const;

private:
    // Success, or the failure a test asked for; the failure is used up.
    Status takeFailure(const std::string& operation);

    // Guards the members below: control commands come on their own threads,
    // the service's operations on the main event loop.
    mutable std::mutex m_callsMutex;
    std::map<std::string, Status> m_failures;
    std::map<AccountId, std::string> m_accounts;
    std::map<CallId, uint32_t> m_durations;
    AccountId m_nextAccountId = 1;
    CallId m_nextCallId = 100;

    // ---- start-up and media settings ----
    bool m_valid = false;
    std::string m_state = "created";
    Devices m_devices;
    Codecs m_codecs;
    uint32_t m_ptime = 20;
    bool m_silenceSupression = false;
    bool m_echoCancellation = false;
    bool m_gainControl = false;

    // ---- devices (W4FakeEngineDevices.cpp) ----
public:
    // What a device of the fake "system" can do besides being listed.
    struct DeviceTraits {
        bool canMute = true;
        bool canSetVolume = true;
        bool canActivate = true;
    };
    // Volume and mute state of one device in one direction.
    struct DeviceState {
        uint32_t volume = 50;
        bool muted = false;
    };

    // The system's device list that the next refreshDevices() reads; the
    // control commands "devices", "devicesChanged" and "volume" drive it.
    void setSystemDevices(const Devices& devices, const std::map<DeviceId, DeviceTraits>& traits);

private:
    Status activate(const DeviceId& device, DeviceType type);
    Result<DeviceId> active(DeviceType type) const;
    Result<bool> muted(const DeviceId& device, DeviceType type) const;
    Status setMuted(const DeviceId& device, DeviceType type, bool muteFlag);
    Result<uint32_t> volume(const DeviceId& device, DeviceType type) const;
    Status setVolume(const DeviceId& device, DeviceType type, uint32_t volume);
    bool listed(const DeviceId& device) const;

    // Guards the device members below: control commands come on their own
    // threads, the service's operations on the main event loop.
    mutable std::mutex m_devicesMutex;
    Devices m_systemDevices;
    std::map<DeviceId, DeviceTraits> m_deviceTraits;
    std::map<std::pair<DeviceId, DeviceType>, DeviceState> m_deviceStates;
    std::map<DeviceType, DeviceId> m_activeDevices;
};

// The engine that the service created, for the control commands; raises
// when no engine has been created yet.
inline boost::shared_ptr<FakeEngine> engine() {
    const auto instance = Util::InitableSingleton<FakeEngine>::instance();
    if (!instance)
        throw std::runtime_error("no engine");
    return instance;
}

// A value as the record file and the control replies print it.
template <typename T>
std::string text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

} // namespace Test
} // namespace W4
