/*
 * Wraps a service status, as its text, in a shared message on the ServiceStatus channel.
 */
#include "W4Signals.h"

namespace W4 {
namespace Signal {

const ChannelMessage::Channel ServiceStatus::NAME{"ServiceStatus"};

ChannelMessage::Shared ServiceStatus::create(const W4::ServiceStatus& status) {
    return std::make_shared<ChannelMessage>(NAME, status.toString());
}

} // namespace Signal
} // namespace W4
