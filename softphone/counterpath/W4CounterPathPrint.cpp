/*
 * Stream operators that write the SDK's records into log lines. Each one writes its fields in a
 * fixed order as "name=value" joined by ", ". Booleans go through flag so they print as 1 or 0
 * whatever the stream's boolalpha setting. The two list events go through printList, which in turn
 * uses the element operators defined here. AccountSettings leaves its password out, and only
 * AccountErrorEvent puts its error text in single quotes.
 */
#include "W4CounterPathPrint.h"

namespace W4 {
namespace CpSdk {

namespace {

template <typename T>
void printList(std::ostream& out, const char* name, const std::vector<T>& items) {
    out << name << "=[";
    for (size_t i = 0; i < items.size(); ++i)
        out << (i ? ", " : "") << items[i];
    out << "]";
}

// Returns an int so the value is printed as a number and boolalpha has no effect.
int flag(bool value) {
    return value ? 1 : 0;
}

} // namespace

std::ostream& operator<<(std::ostream& out, const AccountSettings& v) {
    // The password is never printed.
    return out << "userAgent=" << v.userAgent << ", sipTransportType=" << v.sipTransportType
               << ", username=" << v.username << ", domain=" << v.domain << ", keepAliveMode=" << v.keepAliveMode
               << ", minSipPort=" << v.minSipPort << ", maxSipPort=" << v.maxSipPort
               << ", useOutbound=" << flag(v.useOutbound) << ", outboundProxy=" << v.outboundProxy;
}

std::ostream& operator<<(std::ostream& out, const ConversationSettings& v) {
    return out << "minRtpPortAudio=" << v.minRtpPortAudio << ", maxRtpPortAudio=" << v.maxRtpPortAudio;
}

std::ostream& operator<<(std::ostream& out, const AccountStatusChangedEvent& v) {
    return out << "accountStatus=" << v.accountStatus << ", reason=" << v.reason
               << ", signalingStatusCode=" << v.signalingStatusCode;
}

std::ostream& operator<<(std::ostream& out, const AccountErrorEvent& v) {
    return out << "errorText='" << v.errorText << "'";
}

std::ostream& operator<<(std::ostream& out, const PhoneErrorEvent& v) {
    return out << "errorText=" << v.errorText;
}

std::ostream& operator<<(std::ostream& out, const NewConversationEvent& v) {
    return out << "account=" << v.account << ", conversationType=" << v.conversationType
               << ", localAddress=" << v.localAddress << ", remoteAddress=" << v.remoteAddress;
}

std::ostream& operator<<(std::ostream& out, const ConversationStateChangedEvent& v) {
    return out << "conversationState=" << v.conversationState << ", remoteAddress=" << v.remoteAddress
               << ", contactHeaderField=" << v.contactHeaderField;
}

std::ostream& operator<<(std::ostream& out, const ConversationEndedEvent& v) {
    return out << "conversationState=" << v.conversationState << ", endReason=" << v.endReason
               << ", sipResponseCode=" << v.sipResponseCode << ", signallingEndEvent=" << v.signallingEndEvent
               << ", signallingEndReason=" << v.signallingEndReason;
}

std::ostream& operator<<(std::ostream& out, const CallQualityReporterConfig& v) {
    return out << "accountId=" << v.accountId << ", reportingServiceSipUri=" << v.reportingServiceSipUri
               << ", reportingIntervalSeconds=" << v.reportingIntervalSeconds
               << ", ignoreFailures=" << flag(v.ignoreFailures);
}

std::ostream& operator<<(std::ostream& out, const AudioDeviceInfo& v) {
    return out << "id=" << v.id << ", deviceType=" << v.deviceType << ", friendlyName=" << v.friendlyName;
}

std::ostream& operator<<(std::ostream& out, const AudioDeviceListUpdatedEvent& v) {
    // printList returns nothing, so the stream is returned separately to allow chaining.
    printList(out, "deviceInfo", v.deviceInfo);
    return out;
}

std::ostream& operator<<(std::ostream& out, const AudioDeviceVolumeEvent& v) {
    return out << "micMuted=" << flag(v.micMuted) << ", speakerMuted=" << flag(v.speakerMuted)
               << ", micVolumeLevel=" << v.micVolumeLevel << ", speakerVolumeLevel=" << v.speakerVolumeLevel;
}

std::ostream& operator<<(std::ostream& out, const AudioCodecInfo& v) {
    return out << "id=" << v.id << ", codecName=" << v.codecName << ", enabled=" << flag(v.enabled)
               << ", priority=" << v.priority;
}

std::ostream& operator<<(std::ostream& out, const AudioCodecListUpdatedEvent& v) {
    printList(out, "codecInfo", v.codecInfo);
    return out;
}

std::ostream& operator<<(std::ostream& out, const GainSettings& v) {
    // Only the mode of each direction is printed; no other gain field appears.
    return out << "rxConfig.mode=" << v.rxConfig.mode << ", txConfig.mode=" << v.txConfig.mode;
}

} // namespace CpSdk
} // namespace W4
