/*
 * Declares an Engine that forwards account, call, codec, media and device operations to a service
 * it creates in initialize, and turns the service's reports into the Engine callbacks. Codecs and
 * devices are cached lists refreshed from the service. For each direction it remembers the last
 * activated device by id and name, plus the last volume read, so that refreshDevices can pick a
 * device again by name after the list is rebuilt. Volume events from the SDK are replayed on the
 * main loop before they touch that state.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "W4CpSdkTypes.h"
#include "W4Device.h"
#include "W4Engine.h"
#include "W4NetworkMonitor.h"

namespace W4 {

class CounterPathEngineService;

// The engine named "counterpath": SIP and media through the softphone SDK.
// It receives calls but does not place them. Its operations run on the main
// event loop; the SDK's events reach it on the counterpath event loop.
class CounterPathEngine : public Engine {
public:
    struct Volume {
        uint32_t level = 0;
        bool muted = false;
    };
    // The device selected last for one direction.
    struct ActiveDevice {
        // Set by updateActiveDevice. The name stays as it was when the id matches no listed device
        // of that direction.
        DeviceId id = -1;
        std::string name;
        // Empty until a volume read or event fills it. Until then the getters answer a volume of 0
        // and not muted.
        boost::optional<Volume> volume;
    };

    explicit CounterPathEngine(Callbacks callbacks);
    ~CounterPathEngine() override;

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
    // Answers from the cached volume of the direction's active device, not from the SDK.
    virtual Result<bool> isDeviceMuted(Device::Type type) const;

    // ---- reports of the service, on the counterpath event loop ----
    void onRegistrationSuccess(CpSdk::AccountHandle account);
    void onRegistrationFailure(CpSdk::AccountHandle account, Status status);
    void onIncomingCall(CallInfo info);
    void onAcceptedCall(CallId callId);
    void onRingingCall(CallId callId);
    void onDeclinedCall(CallId callId);
    void onFinishedCall(CallId callId);
    void onFailedCall(CallId callId, const Status& reason);
    // A volume event of the SDK that differs from the last one: applied on
    // the main event loop.
    void onAudioDeviceVolume(CpSdk::AudioDeviceVolumeEvent event);

    // The tone code of a DTMF character, or none for a character to skip.
    static boost::optional<uint32_t> dtmfTone(char character);

private:
    void retrieveCodecs();
    Status retrieveDevices();
    // The names are taken by value because the caller reads them from m_activeDevices, which
    // retrieveDevices clears before this runs.
    void restoreActiveDevices(std::string captureDeviceName, std::string playbackDeviceName);
    void updateActiveDevice(const DeviceId& id, Device::Type type);
    // Returns the remembered device of the direction. Without one, it activates the first listed
    // device of that direction through the given member function. The result is empty when the
    // list has no device of that direction.
    Result<DeviceId> activeDevice(Device::Type type, Status (CounterPathEngine::*activate)(const DeviceId&));
    Status retrieveActiveDeviceVolumeInfo();
    void updateActiveDeviceVolumeInfo(const CpSdk::AudioDeviceVolumeEvent& volumeInfo);
    void onVolumeChanged(Device::Type type, const ActiveDevice& device);
    Result<uint32_t> getDeviceVolume(const Device::Type type) const;

    // Created on the first initialize. Most operations dereference it without a check, so
    // initialize must run before them.
    CounterPathEngineService* m_service = nullptr;
    // 0 means no listener. initialize registers one and destroy removes it.
    Network::Monitor::ListenerId m_networkListenerId = 0;
    // Holds only the codecs the SDK reported as enabled, in its order. setCodecPriority also
    // updates the priority kept here.
    Codecs m_codecs;
    // Maps a codec name to its SDK id. These are the only names setCodecPriority accepts.
    std::map<std::string, uint32_t> m_codecIds;
    Devices m_devices;
    // These start at the values initialize applies. Each setter stores the new value before
    // calling the service, whatever the service then answers.
    bool m_silenceSupression = false;
    bool m_autoEchoCancellation = true;
    bool m_autoGainControl = false;
    // Keyed by direction. It is cleared together with the device list and refilled as devices are
    // activated.
    std::map<Device::Type, ActiveDevice> m_activeDevices;
};

} // namespace W4
