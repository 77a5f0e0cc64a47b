#pragma once

#include "W4ChannelMessage.h"
#include "W4ServiceStatus.h"

namespace W4 {
namespace Signal {

// The status report of a watched program, on the channel "ServiceStatus".
struct ServiceStatus {
    static const ChannelMessage::Channel NAME;

    static ChannelMessage::Shared create(const W4::ServiceStatus& status);
};

} // namespace Signal
} // namespace W4
