// The Linux half of the network monitor: the interface snapshot from
// getifaddrs, and a watcher thread that waits on a netlink route socket
// (link, IPv4 address and IPv4 route groups) and on an eventfd that stops it.

#include "W4NetworkMonitor.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "W4Log.h"

namespace W4 {
namespace Network {

struct Monitor::Watcher {
    std::thread thread;
    int stopFd = -1;
    std::mutex readyMutex;
    std::condition_variable readyChanged;
    bool ready = false;
    // Serialises init and destroy.
    std::mutex control;
};

namespace {

int openRouteSocket()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl address;
    std::memset(&address, 0, sizeof address);
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads every pending message; true when at least one arrived or some were
// lost to an overrun, which both mean the configuration may have changed.
bool drainRouteSocket(int fd)
{
    bool notified = false;
    char buffer[8192];
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received > 0 || (received < 0 && errno == ENOBUFS)) {
            notified = true;
            continue;
        }
        if (received < 0 && errno == EINTR)
            continue;
        return notified;
    }
}

// Calls visit with the interface's name and the gateway (0 when the route
// goes straight out of the interface) of every default route that is up in
// the kernel's IPv4 routing table.
template <typename Visit>
void visitDefaultRoutes(Visit visit)
{
    std::ifstream table("/proc/net/route");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name;
        unsigned long destination = 0, gateway = 0, flags = 0, refs = 0, use = 0, metric = 0, mask = 0;
        if (!(fields >> name >> std::hex >> destination >> gateway >> flags >> std::dec >> refs >> use >> metric >>
              std::hex >> mask))
            continue;
        if (destination == 0 && mask == 0 && (flags & 0x1))
            visit(name, (flags & 0x2) ? gateway : 0);
    }
}

// Each interface's default gateway in dotted form; an interface without a
// default route through a gateway is not listed.
std::map<std::string, std::string> defaultGateways()
{
    std::map<std::string, std::string> gateways;
    visitDefaultRoutes([&gateways](const std::string& name, unsigned long gateway) {
        if (gateway == 0)
            return;
        in_addr address;
        address.s_addr = static_cast<in_addr_t>(gateway);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address, text, sizeof text) && gateways.count(name) == 0)
            gateways[name] = text;
    });
    return gateways;
}

// Calls visit with the interface's name and its address and netmask in
// dotted form for every IPv4 address of an interface that is up and running
// and not loopback.
template <typename Visit>
void visitUsableAddresses(Visit visit)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return;
    for (const ifaddrs* item = list; item; item = item->ifa_next) {
        const unsigned flags = item->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK) || !item->ifa_name)
            continue;
        if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET || !item->ifa_netmask)
            continue;
        char address[INET_ADDRSTRLEN] = {};
        char mask[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
        const auto* netmask = reinterpret_cast<const sockaddr_in*>(item->ifa_netmask);
        if (::inet_ntop(AF_INET, &in->sin_addr, address, sizeof address) &&
            ::inet_ntop(AF_INET, &netmask->sin_addr, mask, sizeof mask))
            visit(item->ifa_name, address, mask);
    }
    ::freeifaddrs(list);
}

// An address of the documentation range: no local link holds it, so only a
// route beyond every local link (a default route, in any table, or a wide
// one such as 0.0.0.0/1) leads there.
const char* const BeyondLocalLinks = "192.0.2.1";

// Whether the interface of that index is up and running.
bool interfaceRuns(int index)
{
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(static_cast<unsigned>(index), name))
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(request.ifr_name, name, std::min(std::strlen(name), sizeof request.ifr_name - 1));
    const bool got = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    ::close(fd);
    return got && (request.ifr_flags & IFF_UP) && (request.ifr_flags & IFF_RUNNING);
}

// Asks the kernel for its route to the address (RTM_GETROUTE), the lookup a
// packet of ours to it would have: true when the answer is this host, or a
// unicast route out of an interface that is up and running and whose link is
// not down. False when the text is no address literal; routed holds the
// answer otherwise, and via the interface's name and the gateway (dotted,
// IPv4 only) of a route through one.
struct Via {
    std::string interface;
    std::string gateway;
};

bool kernelRoutes(const std::string& text, bool& routed, Via* via = nullptr)
{
    std::string literal = text;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    unsigned char address[16];
    int family = AF_INET;
    size_t length = 4;
    if (::inet_pton(AF_INET, literal.c_str(), address) != 1) {
        if (::inet_pton(AF_INET6, literal.c_str(), address) != 1)
            return false;
        family = AF_INET6;
        length = 16;
    }
    routed = false;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return true;
    // The kernel answers at once; the bound only guards against a lost answer.
    timeval timeout = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request;
    std::memset(&request, 0, sizeof request);
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = static_cast<unsigned char>(family);
    request.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
    rtattr* destination = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                    NLMSG_ALIGN(request.header.nlmsg_len));
    destination->rta_type = RTA_DST;
    destination->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(destination), address, length);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_LENGTH(length);

    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(request.header.nlmsg_len)) {
        alignas(nlmsghdr) char buffer[8192];
        ssize_t received;
        do
            received = ::recv(fd, buffer, sizeof buffer, 0);
        while (received < 0 && errno == EINTR);
        int left = static_cast<int>(received);
        for (const nlmsghdr* answer = reinterpret_cast<const nlmsghdr*>(buffer); received > 0 && NLMSG_OK(answer, left);
             answer = NLMSG_NEXT(answer, left)) {
            if (answer->nlmsg_type != RTM_NEWROUTE)
                continue; // an error (no route) leaves routed false
            const rtmsg* route = static_cast<const rtmsg*>(NLMSG_DATA(answer));
            if (route->rtm_type == RTN_LOCAL) {
                routed = true;
                break;
            }
            if (route->rtm_type != RTN_UNICAST || (route->rtm_flags & RTNH_F_LINKDOWN))
                break;
            int attributesLeft = static_cast<int>(RTM_PAYLOAD(answer));
            for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, attributesLeft);
                 attribute = RTA_NEXT(attribute, attributesLeft)) {
                if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
                    const int index = *static_cast<const int*>(RTA_DATA(attribute));
                    routed = interfaceRuns(index);
                    char name[IF_NAMESIZE] = {};
                    if (via && ::if_indextoname(static_cast<unsigned>(index), name))
                        via->interface = name;
                } else if (attribute->rta_type == RTA_GATEWAY && family == AF_INET &&
                           RTA_PAYLOAD(attribute) >= sizeof(in_addr) && via) {
                    char gateway[INET_ADDRSTRLEN] = {};
                    if (::inet_ntop(AF_INET, RTA_DATA(attribute), gateway, sizeof gateway))
                        via->gateway = gateway;
                }
            }
            break;
        }
    }
    ::close(fd);
    return true;
}

using Clock = std::chrono::steady_clock;

// After a notification, the watcher waits for the network to settle: until
// no notification came for this long...
constexpr std::chrono::milliseconds SettleQuiet(1000);
// ...but no longer than this after the first one, so a network that keeps
// flapping is still looked at now and then.
constexpr std::chrono::milliseconds SettleLimit(3000);
// A network that was looked at twice within this time is flapping: it is
// looked at only every Flapping times as long, so that a flap every second
// or two costs a REGISTER (and a re-INVITE per call) every few seconds, not
// one per flap. A going and coming back (two looks) is still quick.
constexpr std::chrono::milliseconds FlapWindow(10000);
constexpr int Flapping = 2;

// Waits until the route socket has been quiet for a while (bounded), so a
// burst of changes is looked at once; false when the watcher is asked to stop
// meanwhile. recentLooks: the times of the last looks, which the look that
// follows is added to.
bool settle(pollfd* fds, int routeFd, std::deque<Clock::time_point>& recentLooks)
{
    const Clock::time_point start = Clock::now();
    while (!recentLooks.empty() && start - recentLooks.front() > FlapWindow)
        recentLooks.pop_front();
    const int stretch = recentLooks.size() >= 2 ? Flapping : 1;
    const std::chrono::milliseconds quiet = SettleQuiet * stretch;
    const Clock::time_point limit = start + SettleLimit * stretch;
    struct Looked {
        std::deque<Clock::time_point>& looks;
        ~Looked() { looks.push_back(Clock::now()); }
    } looked{recentLooks};
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= limit)
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now);
        const int wait = static_cast<int>(std::min(left, quiet).count());
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ready == 0;
        if (fds[0].revents != 0 || (fds[1].revents & POLLNVAL))
            return false;
        if (!drainRouteSocket(routeFd))
            return true;
    }
}

void signalStop(int fd)
{
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

} // namespace

Monitor::Monitor() : m_watcher(new Watcher)
{
    W4_TRACE_ENTRY();
}

Monitor::~Monitor()
{
    W4_TRACE_ENTRY();
    // A watcher still running is stopped and joined, so it never outlives the
    // monitor it reads.
    destroy();
}

Monitor::Interfaces Monitor::systemInterfaces()
{
    Interfaces interfaces;
    std::map<std::string, std::string> gateways = defaultGateways();
    // The gateway the kernel chooses for the world beyond the local links
    // counts as well, wherever it is: behind a rule in another table, or
    // split in two halves of the address space. So its coming or going is a
    // change, as a default route's in the main table is.
    bool routed = false;
    Via beyond;
    if (kernelRoutes(BeyondLocalLinks, routed, &beyond) && routed && !beyond.gateway.empty())
        gateways.emplace(beyond.interface, beyond.gateway);
    visitUsableAddresses([&](const std::string& name, const char* address, const char* mask) {
        const auto gateway = gateways.find(name);
        interfaces.insert(createInterfaceEntry(address, mask, gateway == gateways.end() ? "none" : gateway->second));
    });
    return interfaces;
}

bool Monitor::canReach(const std::vector<std::string>& addresses)
{
    bool anyAddress = false;
    for (const std::string& address : addresses) {
        bool routed = false;
        if (!kernelRoutes(address, routed))
            continue;
        if (routed)
            return true;
        anyAddress = true;
    }
    if (anyAddress)
        return false;
    // Names alone: no account has been registered, so nothing is lost when
    // a REGISTER fails, and a registrar on the local network (no route
    // beyond it) is as likely as one beyond. An interface up and running
    // with an address, or a route beyond the local links, is enough.
    bool routed = false;
    return (kernelRoutes(BeyondLocalLinks, routed) && routed) || !systemInterfaces().empty();
}

void Monitor::init()
{
    W4_TRACE_ENTRY();
    std::lock_guard<std::mutex> control(m_watcher->control);
    if (m_watcher->thread.joinable())
        return;

    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        W4_LOG_ERROR("unable to start listening for network change events");
        return;
    }
    m_interfaces = currentInterfaces();
    m_watcher->stopFd = stopFd;
    m_watcher->ready = false;
    m_watcher->thread = std::thread([this] { trackInterfacesUpdate(); });

    std::unique_lock<std::mutex> lock(m_watcher->readyMutex);
    m_watcher->readyChanged.wait(lock, [this] { return m_watcher->ready; });
}

void Monitor::destroy()
{
    W4_TRACE_ENTRY();
    std::lock_guard<std::mutex> control(m_watcher->control);
    if (!m_watcher->thread.joinable())
        return;
    if (m_watcher->thread.get_id() == std::this_thread::get_id()) {
        W4_LOG_WARN("The network monitor cannot be stopped from its own thread");
        return;
    }
    // The eventfd keeps the request, so a stop sent before the watcher waits
    // is not lost.
    signalStop(m_watcher->stopFd);
    m_watcher->thread.join();
    ::close(m_watcher->stopFd);
    m_watcher->stopFd = -1;
}

void Monitor::trackInterfacesUpdate()
{
    W4_TRACE_ENTRY();
    const int routeFd = openRouteSocket();
    if (routeFd < 0)
        W4_LOG_ERROR("unable to start listening for network change events");
    else
        W4_LOG_INFO("subsribed for network change events");
    {
        std::lock_guard<std::mutex> lock(m_watcher->readyMutex);
        m_watcher->ready = true;
    }
    m_watcher->readyChanged.notify_all();

    pollfd fds[2] = {{m_watcher->stopFd, POLLIN, 0}, {routeFd, POLLIN, 0}};
    std::deque<Clock::time_point> recentLooks;
    const nfds_t count = routeFd < 0 ? 1 : 2;
    for (;;) {
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            W4_LOG_ERROR("Waiting for network change events failed: " << std::strerror(errno));
            break;
        }
        if (fds[0].revents != 0)
            break;
        if (count == 2 && fds[1].revents != 0) {
            if (fds[1].revents & POLLNVAL)
                break;
            if (drainRouteSocket(routeFd)) {
                W4_LOG_INFO("something changed in the network");
                if (!settle(fds, routeFd, recentLooks))
                    break;
                checkInterfacesUpdate();
            }
        }
    }
    if (routeFd >= 0)
        ::close(routeFd);
}

} // namespace Network
} // namespace W4
