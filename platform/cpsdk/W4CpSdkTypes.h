// Records of the softphone SDK: settings, events and media descriptions.
// Numeric codes are the SDK's own; the comments give their meaning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace W4 {
namespace CpSdk {

typedef std::uint32_t AccountHandle;
typedef std::uint32_t ConversationHandle;
typedef std::uint32_t ReporterHandle;
typedef std::uint32_t DeviceId;

// Results of operations: 0 is success.
enum Result : int { Ok = 0, NotFound = 1, BadState = 2, NotSupported = 3 };

enum LogLevel : int { LogNone = 0, LogError = 1, LogWarning = 2, LogInfo = 3, LogDebug = 4, LogMax = 5 };

// ---- accounts ----

enum TransportType : std::uint32_t { TransportAuto = 1, TransportUdp = 2, TransportTcp = 3, TransportTls = 4 };

// A SIP response to a method that makes the account try again later.
struct RetryResponse {
    std::string method;
    std::uint32_t code = 0;
};

struct AccountSettings {
    std::string username;
    std::string domain;
    std::string password;
    std::string userAgent = "W4 CpSdk UA";
    bool autoRetry = true;                 // retry registration on the responses below
    std::uint32_t sipTransportType = TransportAuto;
    std::int32_t registrationRetryLimit = -1; // -1: no limit
    std::uint32_t keepAliveMode = 0;       // 0 none, 1 CRLF keep-alive
    std::vector<RetryResponse> retryResponses = {
        {"REGISTER", 500}, {"REGISTER", 503}, {"REGISTER", 504}, {"REGISTER", 407}, {"REGISTER", 408}};
    std::uint32_t minSipPort = 0;
    std::uint32_t maxSipPort = 0;
    bool useOutbound = false;
    std::string outboundProxy;
    std::int32_t natTraversalMode = 1;     // 1 none, 2 rport and symmetric signalling
    std::string tlsCaListFile;             // the certificates a TLS server is verified against
};

enum AccountStatus : std::uint32_t {
    StatusRegistered = 1,
    StatusRegistering = 2,
    StatusUnregistered = 3,
    StatusUnregistering = 4,
    StatusRefreshing = 5,
    StatusWaitingToRetry = 6,
};

struct AccountStatusChangedEvent {
    std::uint32_t accountStatus = 0;
    // 0 none, 1 local request, 2 server response, 3 network, 4 the server
    // refused the credentials (a final 401 or 407, or a 403 to a request
    // that carried them)
    std::uint32_t reason = 0;
    std::uint32_t signalingStatusCode = 0; // the SIP response code, when there was one
    std::string statusText;
};

struct AccountErrorEvent {
    std::string errorText;
};

struct PhoneErrorEvent {
    std::string errorText;
};

// ---- conversations ----

struct ConversationSettings {
    std::uint32_t minRtpPortAudio = 0;
    std::uint32_t maxRtpPortAudio = 0;
};

enum MediaType : std::uint32_t { MediaNone = 0, MediaAudio = 1, MediaVideo = 2 };
enum EncryptionMode : std::uint32_t { EncryptionNone = 1, EncryptionSrtp = 2 };

struct EncryptionOptions {
    std::uint32_t mode = EncryptionNone;
    bool secure = false; // the offer asks for (or the answer gives) encrypted media
    std::vector<std::uint32_t> cryptoSuites = {1, 2};
};

struct MediaInfo {
    std::uint32_t mediaType = MediaNone;
    std::uint32_t direction = 0;  // 1 send and receive
    std::uint32_t videoRole = 0;
    EncryptionOptions encryption;
    std::uint32_t bandwidth = 0;
    std::int32_t localPort = -1;
    std::int32_t remotePort = -1;
    std::int32_t payloadType = -1;
};

enum ConversationType : std::uint32_t { ConversationIncoming = 1200, ConversationOutgoing = 1210 };

enum ConversationState : std::uint32_t {
    StateNone = 1000,
    StateLocalOriginated = 1010,
    StateRemoteOriginated = 1020,
    StateRemoteRinging = 1030,
    StateConnected = 1040,
    StateEarly = 1050,
    StateEnded = 1060,
};

enum EndReason : std::uint32_t {
    EndUnknown = 1100,
    EndByLocal = 1110,    // ended or rejected here
    EndByRemote = 1120,   // the other party ended or withdrew the conversation
    EndFailed = 1130,
};

struct NewConversationEvent {
    AccountHandle account = 0;
    std::uint32_t conversationType = ConversationIncoming;
    std::string localAddress;
    std::string remoteAddress;
    std::vector<MediaInfo> remoteMediaInfo;
};

struct ConversationStateChangedEvent {
    std::uint32_t conversationState = StateNone;
    std::string remoteAddress;
    std::string contactHeaderField;
};

struct ConversationEndedEvent {
    std::uint32_t conversationState = StateEnded;
    std::uint32_t endReason = EndUnknown;
    std::uint32_t sipResponseCode = 0;
    std::string signallingEndEvent;  // "BYE", "CANCEL", a response code, ...
    std::string signallingEndReason;
};

struct MediaChangeRequestEvent {
    std::vector<MediaInfo> remoteMediaInfo;
};

struct MediaChangedEvent {
    std::vector<MediaInfo> localMediaInfo;
};

struct ConversationErrorEvent {
    std::string errorText;
};

// ---- audio ----

enum AudioDeviceType : std::uint32_t { DeviceCapture = 1, DevicePlayback = 2 };

struct AudioDeviceInfo {
    std::string friendlyName;
    DeviceId id = 0;
    std::uint32_t deviceType = 0;
};

struct AudioDeviceListUpdatedEvent {
    std::vector<AudioDeviceInfo> deviceInfo;
};

// Levels are 0 to 100.
struct AudioDeviceVolumeEvent {
    bool micMuted = false;
    bool speakerMuted = false;
    std::uint32_t micVolumeLevel = 0;
    std::uint32_t speakerVolumeLevel = 0;
};

bool operator==(const AudioDeviceVolumeEvent& a, const AudioDeviceVolumeEvent& b);

struct AudioCodecInfo {
    std::string codecName;
    std::int32_t id = 0;
    bool enabled = false;
    std::int32_t priority = 0;
    std::uint32_t sampleRate = 8000;
};

struct AudioCodecListUpdatedEvent {
    std::vector<AudioCodecInfo> codecInfo;
};

struct AudioDeviceLevelChangeEvent {
    std::uint32_t inputLevel = 0;
    std::uint32_t outputLevel = 0;
};

struct SystemAudioServiceErrorEvent {
    std::string errorText;
};

enum VadMode : std::uint32_t { VadOff = 0, VadLow = 1, VadMedium = 2, VadAggressive = 3 };
enum EchoCancellationMode : std::uint32_t { EchoOff = 0, EchoDefault = 1, EchoAggressive = 2 };

struct GainConfig {
    std::uint32_t mode = 0;           // 0 off, 1 adaptive
    std::int32_t targetLevelDb = -3;
    std::int32_t compressionGainDb = 9;
};

struct GainSettings {
    GainConfig rxConfig;
    GainConfig txConfig;
    bool limiter = true;
    float factor = 1.0f;
};

// ---- call quality ----

struct CallQualityReporterConfig {
    AccountHandle accountId = 0;
    std::string reportingServiceSipUri;
    std::uint32_t reportingIntervalSeconds = 20;
    bool ignoreFailures = false;
};

} // namespace CpSdk
} // namespace W4
