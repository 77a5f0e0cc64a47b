#include "W4CpNetworkWatch.h"

namespace W4 {
namespace CpSdk {

namespace {

// How often the interfaces are read, and how long they must stay the same
// before a change is acted on, so that a burst of changes is handled once.
constexpr std::chrono::milliseconds LookEvery(500);
constexpr std::chrono::milliseconds Settle(1000);

} // namespace

void NetworkWatch::start() {
    if (m_watching)
        return;
    m_watching = true;
    m_handled = m_seen = Network::Monitor::systemInterfaces();
    m_nextLook = m_seenSince = Clock::now();
}

bool NetworkWatch::settledChange() {
    const Clock::time_point now = Clock::now();
    if (!m_watching || now < m_nextLook)
        return false;
    m_nextLook = now + LookEvery;
    Network::Monitor::Interfaces current = Network::Monitor::systemInterfaces();
    if (current != m_seen) {
        m_seen = std::move(current);
        m_seenSince = now;
        return false;
    }
    if (m_seen == m_handled || now - m_seenSince < Settle)
        return false;
    // Nothing can be reached without an interface with an address and a
    // default route: the change is acted on when the network comes back,
    // even to the interfaces it had before.
    if (!Network::Monitor::canCarryTraffic()) {
        m_handled.clear();
        return false;
    }
    m_handled = m_seen;
    return true;
}

} // namespace CpSdk
} // namespace W4
