#pragma once

// The helper's watch of the network, carried out for a phone that asked the
// SDK to watch it: it looks at the system's IPv4 interfaces now and then and
// says when they changed and settled on something that can carry traffic.

#include <chrono>

#include "W4NetworkMonitor.h"

namespace W4 {
namespace CpSdk {

class NetworkWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Starts watching from the interfaces of now.
    void start();
    bool watching() const { return m_watching; }
    // True once after the interfaces changed, stayed the same for a while and
    // can carry traffic; cheap enough to ask on every turn of the loop.
    bool settledChange();

private:
    bool m_watching = false;
    Network::Monitor::Interfaces m_handled;
    Network::Monitor::Interfaces m_seen;
    Clock::time_point m_nextLook;
    Clock::time_point m_seenSince;
};

} // namespace CpSdk
} // namespace W4
