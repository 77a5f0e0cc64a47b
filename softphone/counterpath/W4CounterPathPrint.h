/*
 * Declares stream operators for the SDK's records. They live in namespace CpSdk so that
 * argument-dependent lookup finds them whenever a record of that namespace is streamed into a log
 * expression. Any code that streams a record must include this header.
 */
#pragma once

// How the engine's log lines print the SDK's records: "name=value" fields
// separated by ", ", lists as "name=[item, item]".

#include <ostream>

#include "W4CpSdkTypes.h"

namespace W4 {
namespace CpSdk {

std::ostream& operator<<(std::ostream& out, const AccountSettings& value);
std::ostream& operator<<(std::ostream& out, const ConversationSettings& value);
std::ostream& operator<<(std::ostream& out, const AccountStatusChangedEvent& value);
std::ostream& operator<<(std::ostream& out, const AccountErrorEvent& value);
std::ostream& operator<<(std::ostream& out, const PhoneErrorEvent& value);
std::ostream& operator<<(std::ostream& out, const NewConversationEvent& value);
std::ostream& operator<<(std::ostream& out, const ConversationStateChangedEvent& value);
std::ostream& operator<<(std::ostream& out, const ConversationEndedEvent& value);
std::ostream& operator<<(std::ostream& out, const CallQualityReporterConfig& value);
std::ostream& operator<<(std::ostream& out, const AudioDeviceInfo& value);
// Prints each AudioDeviceInfo in the list with the operator declared just above.
std::ostream& operator<<(std::ostream& out, const AudioDeviceListUpdatedEvent& value);
std::ostream& operator<<(std::ostream& out, const AudioDeviceVolumeEvent& value);
std::ostream& operator<<(std::ostream& out, const AudioCodecInfo& value);
// Prints each AudioCodecInfo in the list with the operator declared just above.
std::ostream& operator<<(std::ostream& out, const AudioCodecListUpdatedEvent& value);
std::ostream& operator<<(std::ostream& out, const GainSettings& value);

} // namespace CpSdk
} // namespace W4
