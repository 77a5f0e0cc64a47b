#pragma once

#include <string>

#include "W4Engine.h"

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

private:
public:
    // Appends a line to the record file, when there is one.
    void record(const std::string& line) const;

private:

    bool m_valid = false;
    std::string m_state = "created";
    Devices m_devices;
    Codecs m_codecs;
    uint32_t m_ptime = 20;
    bool m_silenceSupression = false;
    bool m_echoCancellation = false;
    bool m_gainControl = false;
};

} // namespace Test
} // namespace W4
