#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "W4Variant.h"

namespace W4 {

// The outcome of an operation: a code (0 is success) and a free details text.
class Status {
public:
    enum Code : int32_t {
        Success = 0,
        Failure = 1,
        EngineUnknown = 2,
        EngineNotInitialized = 3,
        ContextIdNotSpecified = 4,
        MandatoryParametersAbsent = 5,
        UnknownVersion = 6,
        VersionMismatch = 7,
        TransportNotCreated = 8,
        AccountCreationFailed = 9,
        RegistrationFailed = 10,
        DeregistrationFailed = 11,
        TransportCreationFailed = 12,
        TransportRemovingFailed = 13,
        AccountInAnotherContext = 14,
        CallNotFound = 15,
        AccountNotFound = 16,
        OutgoingCallCreationFailed = 17,
        UsernameNotSpecified = 18,
        ActiveCallFound = 19,
        WrongCaptureDevice = 20,
        WrongPlaybackDevice = 21,
        UnableToSetAudioDevice = 22,
        CaptureDeviceNotSpecified = 23,
        PlaybackDeviceNotSpecified = 24,
        CaptureDeviceNotFound = 25,
        PlaybackDeviceNotFound = 26,
        UnsupportedDeviceType = 27,
        UnableToMuteDevice = 28,
        UnableToSetVolume = 29,
        UnsupportedCapability = 30,
        UnableToSetCodecPriority = 31,
        CodecNameNotSpecified = 32,
        CodecPriorityNotSpecified = 33,
        UnsupportedDtmfFormat = 34
    };

    Status();
    Status(Code code); // implicit: a code converts to a status
    Status(Code code, const std::string& details);

    Code code() const;
    const std::string& details() const;
    // The fixed text of the code, "Unknown" for a code outside the table.
    const std::string& what() const;
    bool isSuccess() const;
    // A registrar refused the account's credentials (a final 401 or 407, or a
    // 403 to a request that carried them): trying again with the same ones
    // only counts against the account at the registrar.
    bool credentialsRefused() const { return m_credentialsRefused; }
    Status& setCredentialsRefused(bool refused = true) {
        m_credentialsRefused = refused;
        return *this;
    }
    // Nothing on success, else {"what": what(), "details": details()}.
    JsError error() const;

    // Writes code=<code>, details="<details>".
    void print(std::ostream& stream) const;

private:
    Code m_code;
    std::string m_details;
    bool m_credentialsRefused = false;
};

std::ostream& operator<<(std::ostream& stream, const Status& status);

} // namespace W4
