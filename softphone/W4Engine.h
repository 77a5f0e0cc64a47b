#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "W4Result.h"
#include "W4Status.h"
#include "W4Variant.h"

namespace W4 {

namespace Options {
class Account;
class Callee;
} // namespace Options

// The boundary between the service's managers and a SIP and media stack.
// Accounts, calls and devices are plain integer ids of the engine; what the
// stack learns on its own threads comes back through the callback record.
class Engine {
public:
    typedef int32_t AccountId;
    typedef int32_t CallId;
    typedef int32_t DeviceId;
    enum DeviceType : uint32_t { Capture = 0, Playback = 1 };
    enum Type : uint32_t { PJSIP = 0, CounterPath = 1 };

    struct CallInfo {
        AccountId accountId = -1;
        CallId callId = -1;
        std::string caller;
        std::string callee;
        std::string registrarAddress;
        std::function<uint32_t()> duration;
    };

    struct DeviceInfo {
        DeviceId deviceId = -1;
        std::string name;
        bool isCaptureDevice = false;
        bool isPlaybackDevice = false;
    };

    // A codec as the engine lists it: its name, and its clock rate and
    // channel count where the name does not give them (W4CodecName.h).
    struct CodecInfo {
        std::string codec;
        uint32_t priority = 0;
        uint32_t clockRate = 0;
        uint32_t channelCount = 1;
    };

    typedef std::vector<DeviceInfo> Devices;
    typedef std::vector<CodecInfo> Codecs;

    struct Callbacks {
        std::function<void(CallInfo)> onIncomingCall;
        std::function<void(AccountId, std::string)> onRegistrationSuccess;
        std::function<void(AccountId, Status)> onRegistrationFailure;
        std::function<void(CallId)> onAcceptedCall;
        std::function<void(CallId)> onDeclinedCall;
        std::function<void(CallId)> onFinishedCall;
        // A call that ended for a reason the client is told (its error).
        std::function<void(CallId, Status)> onFailedCall;
        // An outgoing call that never reached its callee (its INVITE never
        // left, or its transport failed before any answer): it fails with
        // the reason as its error.
        std::function<void(CallId, Status)> onUnsentCall;
        std::function<void(CallId)> onRingingCall;
        std::function<void(CallId)> onCalleeNotFound;
        std::function<void(DeviceId, uint32_t, bool)> onCaptureDeviceVolumeChanged;
        std::function<void(DeviceId, uint32_t, bool)> onPlaybackDeviceVolumeChanged;
        std::function<void()> onPtimeChanged;
        std::function<void()> onSilenceSupressionChanged;
        std::function<void()> onDevicesChanged;
        std::function<void()> onNetworkChanged;
    };

    // One direction's device operations.
    struct Behaviour {
        Status (Engine::*activate)(const DeviceId&);
        Result<DeviceId> (Engine::*active)();
        Result<bool> (Engine::*isMuted)(const DeviceId&) const;
        Status (Engine::*mute)(const DeviceId&, bool);
        Result<uint32_t> (Engine::*getVolume)(const DeviceId&) const;
        Status (Engine::*setVolume)(const DeviceId&, uint32_t);
    };
    static const Behaviour capture;
    static const Behaviour playback;

    explicit Engine(Callbacks callbacks);
    virtual ~Engine();

    virtual void destroy() = 0;
    virtual bool isValid() = 0;
    virtual const std::string& phoneState() const = 0;
    virtual Result<AccountId> createAccount(const Options::Account& settings) = 0;
    virtual Status registerAccount(const AccountId& accountId) = 0;
    virtual Status deregisterAccount(const AccountId& accountId, bool force) = 0;
    virtual Status enableRtcpXr(const AccountId& accountId, const Options::Account& settings, uint32_t interval) = 0;
    virtual Status disableRtcpXr(const AccountId& accountId) = 0;
    virtual void refreshDevices() = 0;
    virtual const Devices& devices() const = 0;
    virtual Status acceptCall(const CallId& callId) = 0;
    virtual Status hangupCall(const CallId& callId) = 0;
    virtual Status sendDtmf(const CallId& callId, const std::string& data) = 0;
    virtual Result<CallInfo> makeCall(const AccountId& accountId, const Options::Callee& callee) = 0;
    virtual Status rejectCall(const CallId& callId, uint32_t reason) = 0;
    virtual const Codecs& codecs() const = 0;
    virtual Status setCodecPriority(const std::string& codec, uint32_t priority) = 0;
    virtual uint32_t ptime() const = 0;
    // The packet times (ms) a phone takes; the phone refuses any other before
    // the engine sees it. The media stream sends a packet from a buffer of
    // the largest RTP payload that fits PJMEDIA_MAX_MTU (1500 bytes, less 20
    // reserved and the 12 of the header); G.711 fills 80 bytes per 10 ms
    // frame, so 18 frames (180 ms) are the most a packet carries, and a packet
    // time of 190 ms or more leaves a call silent. 10 ms is the shortest
    // frame of every codec.
    static constexpr uint32_t MinPtime = 10;
    static constexpr uint32_t MaxPtime = 180;
    virtual Status setPtime(uint32_t value) = 0;
    virtual bool silenceSupression() const = 0;
    virtual Status setSilenceSupression(bool isEnabled) = 0;
    virtual bool autoEchoCancellation() const = 0;
    virtual Status setAutoEchoCancellation(bool isEnabled) = 0;
    virtual bool autoGainControl() const = 0;
    virtual Status setAutoGainControl(bool isEnabled) = 0;
    virtual void refreshActiveCalls() = 0;
    virtual void initialize(const VariantMap& options) = 0;
    virtual Status activateCaptureDevice(const DeviceId& device) = 0;
    virtual Status activatePlaybackDevice(const DeviceId& device) = 0;
    virtual Result<DeviceId> activeCaptureDevice() = 0;
    virtual Result<DeviceId> activePlaybackDevice() = 0;
    virtual Result<bool> isCaptureDeviceMuted(const DeviceId& device) const = 0;
    virtual Result<bool> isPlaybackDeviceMuted(const DeviceId& device) const = 0;
    virtual Status muteCaptureDevice(const DeviceId& device, bool muteFlag) = 0;
    virtual Status mutePlaybackDevice(const DeviceId& device, bool muteFlag) = 0;
    virtual Result<uint32_t> getCaptureDeviceVolume(const DeviceId& device) const = 0;
    virtual Result<uint32_t> getPlaybackDeviceVolume(const DeviceId& device) const = 0;
    virtual Status setCaptureDeviceVolume(const DeviceId& device, uint32_t volume) = 0;
    virtual Status setPlaybackDeviceVolume(const DeviceId& device, uint32_t volume) = 0;

    const Callbacks& callbacks() const { return m_callbacks; }

    // Starts the engine; once it is valid its device-list callback listens
    // to device detection for the rest of the process.
    void init(const VariantMap& options);

    // Per-direction dispatch: 0 is capture, any other value playback.
    Behaviour behaviour(DeviceType type) const;
    Status activateDevice(const DeviceId& device, DeviceType type);
    Result<DeviceId> activeDevice(DeviceType type);
    Result<bool> isDeviceMuted(const DeviceId& device, DeviceType type) const;
    Status muteDevice(const DeviceId& device, DeviceType type, bool muteFlag);
    Result<uint32_t> getDeviceVolume(const DeviceId& device, DeviceType type) const;
    Status setDeviceVolume(const DeviceId& device, DeviceType type, uint32_t volume);

private:
    Callbacks m_callbacks;
};

std::ostream& operator<<(std::ostream& stream, const Engine::CallInfo& info);
std::ostream& operator<<(std::ostream& stream, const Engine::DeviceInfo& info);
std::ostream& operator<<(std::ostream& stream, const Engine::CodecInfo& info);

} // namespace W4
