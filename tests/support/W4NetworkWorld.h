#pragma once

// Two hosts joined by a cable: the current test runs again in a network
// namespace of its own (the "registrar" side, where the test's peers live),
// and a second namespace (the "laptop") holds the program under test. One end
// of a veth pair sits in each: the laptop's 10.9.0.1/24 with its routes via
// 10.9.0.254, the registrar side's 10.9.0.254/24 (and 10.7.0.254, a registrar
// beyond that router). The laptop's routes are those of one of the networks
// people have (Routes): a default route, routes to the registrars' networks
// only, a default route in another table behind a rule (as a VPN tool sets
// it), or two halves of the address space. Both namespaces
// end with the test's own copy, so nothing outlives it and nothing it sends
// leaves the host.
//
//   if (!W4Test::inNetworkWorld())
//       return;
//   W4Test::NetworkWorld world;
//   world.laptop("ip link set " + world.laptopLink() + " down");
//   auto service = world.inLaptop([] { return std::make_unique<Service>(); });

#include "W4TestCopy.h"
#include "W4TestSupport.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace W4Test {

// Set in the copy of a test that runs in its network world.
constexpr const char* NetworkWorldVariable = "W4_TEST_NETWORK_WORLD";

// Runs the current test again in a network namespace of its own; the copy
// ends with this process and within four minutes. True when it passed.
inline bool passesInNetworkWorld() {
    return passesInCopy(NetworkWorldVariable, [] { return ::unshare(CLONE_NEWNET) == 0; }, std::chrono::minutes(4));
}

// True in the copy; elsewhere runs the copy, records its outcome and
// answers false, so that a test begins with
//   if (!W4Test::inNetworkWorld()) return;
inline bool inNetworkWorld() {
    if (std::getenv(NetworkWorldVariable))
        return true;
    EXPECT_TRUE(passesInNetworkWorld());
    return false;
}

class NetworkWorld {
public:
    static constexpr const char* LaptopAddress = "10.9.0.1";
    static constexpr const char* RegistrarAddress = "10.9.0.254";
    // A registrar on another network, reached through 10.9.0.254.
    static constexpr const char* FarRegistrarAddress = "10.7.0.254";

    enum class Routes { Default, LanOnly, Policy, Split };

    explicit NetworkWorld(Routes routes = Routes::Default) : m_routes(routes) {
        const std::string suffix = std::to_string(::getpid() % 1000000);
        m_laptopLink = "w4l" + suffix;
        m_registrarLink = "w4r" + suffix;
        m_registrarNs = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_registrarNs < 0 || ::unshare(CLONE_NEWNET) != 0)
            return;
        m_laptopNs = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_laptopNs < 0 || ::setns(m_registrarNs, CLONE_NEWNET) != 0)
            return;
        ok = run("ip link set lo up") &&
             laptop("ip link set lo up && ip link add " + m_laptopLink + " type veth peer name " + m_registrarLink +
                    " netns " + std::to_string(::getpid())) &&
             run("ip addr add " + std::string(RegistrarAddress) + "/24 dev " + m_registrarLink + " && ip link set " +
                 m_registrarLink + " up && ip addr add " + FarRegistrarAddress + "/32 dev lo") &&
             laptop("ip addr add " + std::string(LaptopAddress) + "/24 dev " + m_laptopLink + " && ip link set " +
                    m_laptopLink + " up") &&
             (routes != Routes::Policy || laptop("ip rule add pref 99 table main suppress_prefixlength 0 && "
                                                 "ip rule add pref 100 not fwmark 0xca6c table 100")) &&
             laptop(laptopRoutes()) && waitUntilReachable();
    }
    ~NetworkWorld() {
        if (m_laptopNs >= 0)
            ::close(m_laptopNs);
        if (m_registrarNs >= 0)
            ::close(m_registrarNs);
    }
    NetworkWorld(const NetworkWorld&) = delete;
    NetworkWorld& operator=(const NetworkWorld&) = delete;

    const std::string& laptopLink() const { return m_laptopLink; }
    // The registrar side's end of the cable: down, the laptop's link loses
    // its carrier and keeps its address and routes.
    const std::string& registrarLink() const { return m_registrarLink; }

    // The registrar's address for these routes: on the laptop's own network
    // with a default route or none, beyond the router otherwise.
    std::string registrarAddress() const {
        return m_routes == Routes::Policy || m_routes == Routes::Split ? FarRegistrarAddress : RegistrarAddress;
    }

    // The shell command that gives the laptop its routes, as a DHCP client
    // would put them back after the address came.
    std::string laptopRoutes() const {
        const std::string via = std::string(" via ") + RegistrarAddress;
        switch (m_routes) {
        case Routes::LanOnly:
            return "ip route replace 10.7.0.0/24" + via;
        case Routes::Policy:
            return "ip route replace default" + via + " table 100";
        case Routes::Split:
            return "ip route replace 0.0.0.0/1" + via + " && ip route replace 128.0.0.0/1" + via;
        case Routes::Default:
            break;
        }
        return "ip route replace default" + via;
    }

    // The laptop's address becomes another on the same network, its routes
    // coming back with it.
    bool moveAddress(const std::string& from, const std::string& to) {
        return laptop("ip addr del " + from + "/24 dev " + m_laptopLink + " && ip addr add " + to + "/24 dev " +
                      m_laptopLink + " && " + laptopRoutes());
    }

    // Runs the shell command on the registrar side; true when it succeeded.
    bool run(const std::string& command) { return runIn(-1, command); }
    // Runs the shell command in the laptop; true when it succeeded.
    bool laptop(const std::string& command) { return runIn(m_laptopNs, command); }

    // Calls make with the calling thread in the laptop, so that the
    // processes it starts and the sockets it opens live there.
    template <typename Make>
    auto inLaptop(Make make) -> decltype(make()) {
        ::setns(m_laptopNs, CLONE_NEWNET);
        struct Back {
            int ns;
            ~Back() { ::setns(ns, CLONE_NEWNET); }
        } back{m_registrarNs};
        return make();
    }

    // The laptop's link goes down for the time, then up with its default
    // route as before.
    bool blipLink(std::chrono::milliseconds down) {
        return blip("ip link set " + m_laptopLink + " down", down, "ip link set " + m_laptopLink + " up");
    }
    // The laptop's address goes away for the time, then comes back with its
    // default route.
    bool blipAddress(std::chrono::milliseconds gone) {
        return blip("ip addr del " + std::string(LaptopAddress) + "/24 dev " + m_laptopLink, gone,
                    "ip addr add " + std::string(LaptopAddress) + "/24 dev " + m_laptopLink);
    }
    // The laptop's routes go away for the time while its address stays, then
    // come back.
    bool blipRoutes(std::chrono::milliseconds gone) {
        return blip("ip route flush dev " + m_laptopLink, gone,
                    "ip route replace 10.9.0.0/24 dev " + m_laptopLink + " src " + LaptopAddress);
    }

    bool ok = false;

private:
    // Runs away in the laptop, waits for the time, then runs back there and
    // restores the routes; true when both commands succeeded.
    bool blip(const std::string& away, std::chrono::milliseconds time, const std::string& back) {
        const bool gone = laptop(away);
        std::this_thread::sleep_for(time);
        return laptop(back + " && " + laptopRoutes()) && gone;
    }

    bool runIn(int ns, const std::string& command) {
        const pid_t child = ::fork();
        if (child < 0)
            return false;
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
            }
            if (ns >= 0 && ::setns(ns, CLONE_NEWNET) != 0)
                ::_exit(126);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    bool waitUntilReachable() {
        return laptop("for i in $(seq 100); do ip -o link show dev " + m_laptopLink +
                      " | grep -q 'state UP' && exit 0; sleep 0.1; done; exit 1");
    }

    Routes m_routes;
    std::string m_laptopLink;
    std::string m_registrarLink;
    int m_registrarNs = -1;
    int m_laptopNs = -1;
};

} // namespace W4Test
