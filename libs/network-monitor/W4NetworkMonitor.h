#pragma once

// The process-wide watcher of the system's IPv4 configuration. It keeps a
// snapshot of the usable IPv4 interface addresses, re-reads it on every
// network change notification, and calls every listener when it differs.
// Reach it through W4::Util::Singleton<W4::Network::Monitor>::shared().

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace W4 {
namespace Network {

class Monitor {
public:
    using ListenerId = uint32_t;
    using Callback = std::function<void()>;
    // "address;netmask;gateway", e.g. "192.168.1.20;255.255.255.0;192.168.1.1";
    // the gateway is the interface's default router, or "none".
    using InterfaceEntry = std::string;
    using Interfaces = std::set<InterfaceEntry>;
    // Where snapshots come from; replaceable so the change logic can be
    // exercised without changing real interfaces.
    using InterfacesProvider = std::function<Interfaces()>;

    Monitor();
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Listeners run on the watcher thread, in ascending id order, once per
    // change. They may add or remove registrations, their own included.
    ListenerId addEventListener(Callback callback);
    void removeEventListener(ListenerId listener);

    // Takes the first snapshot and starts the watcher thread; returns once the
    // watcher listens. Does nothing while a watcher runs.
    void init();
    // Stops and joins the watcher. Safe before init and when called twice.
    void destroy();

    // An empty provider restores the system's own snapshot. Set it before
    // init, or while no watcher runs.
    void setInterfacesProvider(InterfacesProvider provider);

    static InterfaceEntry createInterfaceEntry(const std::string& address, const std::string& mask,
                                               const std::string& gateway);
    // The system's usable IPv4 addresses: interfaces up and running, not
    // loopback, each with its interface's default gateway (in the main
    // table, or else the one the kernel's routes lead beyond the local links
    // through: another table behind a rule, split routes). Empty while the
    // network cannot carry anything (link down, no address).
    static Interfaces systemInterfaces();
    // True when the kernel would send a packet to one of the addresses
    // (IPv4 or IPv6 literals, an IPv6 one in brackets or not) out of an
    // interface that is up and running, or keep it on this host: a route
    // lookup as for a packet of ours, so rules and every table count. A
    // network without a route to any of them (link down, address gone,
    // routes flushed) cannot reach them. Entries that are no address literal
    // (names not looked up yet) are left out; a list without any asks for the
    // network at large: whether an interface is up and running with an
    // address, or an address beyond every local link has a route (a
    // registrar known by name only may sit on the local network).
    static bool canReach(const std::vector<std::string>& addresses);

private:
    struct Watcher;

    ListenerId obtainListenerId();
    Interfaces currentInterfaces();
    void checkInterfacesUpdate();
    void fireCallback();
    void trackInterfacesUpdate();

    std::map<ListenerId, Callback> m_listeners;
    std::recursive_mutex m_mutex;
    std::unique_ptr<Watcher> m_watcher;
    Interfaces m_interfaces;
    std::mutex m_providerMutex;
    InterfacesProvider m_provider;
};

} // namespace Network
} // namespace W4
