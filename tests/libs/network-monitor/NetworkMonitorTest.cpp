#include "W4NetworkMonitor.h"
#include "W4Singleton.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <sched.h>
#include <vector>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using W4::Network::Monitor;

namespace {

const auto kPatience = std::chrono::seconds(60);

// Moves the test process into a network namespace of its own, where the only
// interface is a loopback that nothing else sees. False when not permitted.
bool enterPrivateNetwork()
{
    return ::unshare(CLONE_NEWNET) == 0;
}

// Brings the private namespace's loopback up or down, which the kernel
// announces on the netlink route groups.
void setLoopbackUp(bool up)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(0, ::ioctl(fd, SIOCGIFFLAGS, &request));
    if (up)
        request.ifr_flags |= IFF_UP;
    else
        request.ifr_flags &= ~IFF_UP;
    ASSERT_EQ(0, ::ioctl(fd, SIOCSIFFLAGS, &request));
    ::close(fd);
}

// The snapshot the monitor sees, and what happened: snapshots taken and
// listener calls, each waited for under a condition variable.
class Recorder {
public:
    Monitor::Interfaces snapshot()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_snapshots;
        m_changed.notify_all();
        return m_interfaces;
    }

    void setInterfaces(Monitor::Interfaces interfaces)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_interfaces = std::move(interfaces);
    }

    Monitor::Callback listener(int tag)
    {
        return [this, tag] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(tag);
            m_changed.notify_all();
        };
    }

    int snapshots()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_snapshots;
    }

    std::vector<int> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    bool waitForSnapshots(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return m_snapshots >= count; });
    }

    bool waitForCalls(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return m_calls.size() >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Monitor::Interfaces m_interfaces{"10.0.0.5;255.255.255.0;default"};
    int m_snapshots = 0;
    std::vector<int> m_calls;
};

} // namespace

class NetworkMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!enterPrivateNetwork())
            GTEST_SKIP() << "no private network namespace available";
        monitor = W4::Util::Singleton<Monitor>::shared();
        monitor->setInterfacesProvider([this] { return recorder.snapshot(); });
    }

    void TearDown() override
    {
        if (monitor) {
            monitor->destroy();
            monitor->setInterfacesProvider(nullptr);
            for (Monitor::ListenerId id : ids)
                monitor->removeEventListener(id);
        }
    }

    Monitor::ListenerId listen(int tag)
    {
        ids.push_back(monitor->addEventListener(recorder.listener(tag)));
        return ids.back();
    }

    Recorder recorder;
    boost::shared_ptr<Monitor> monitor;
    std::vector<Monitor::ListenerId> ids;
};

TEST_F(NetworkMonitorTest, ANetlinkChangeCallsEveryListenerOnceInIdOrder)
{
    const Monitor::ListenerId second = listen(2);
    const Monitor::ListenerId first = listen(1);
    ASSERT_LT(second, first);
    monitor->init();
    ASSERT_EQ(1, recorder.snapshots());

    recorder.setInterfaces({"10.0.0.5;255.255.255.0;default", "10.0.1.7;255.255.0.0;default"});
    setLoopbackUp(true);
    ASSERT_TRUE(recorder.waitForCalls(2));
    EXPECT_EQ((std::vector<int>{2, 1}), recorder.calls());

    // Later notifications with the same set call nobody.
    const int seen = recorder.snapshots();
    setLoopbackUp(false);
    ASSERT_TRUE(recorder.waitForSnapshots(seen + 1));
    monitor->destroy();
    EXPECT_EQ((std::vector<int>{2, 1}), recorder.calls());
}

TEST_F(NetworkMonitorTest, AnUnchangedSetCallsNoListener)
{
    listen(1);
    monitor->init();
    setLoopbackUp(true);
    ASSERT_TRUE(recorder.waitForSnapshots(2));
    monitor->destroy();
    EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(NetworkMonitorTest, ARemovedListenerIsNotCalled)
{
    const Monitor::ListenerId removed = listen(1);
    listen(2);
    monitor->removeEventListener(removed);
    monitor->removeEventListener(removed + 100);
    monitor->init();
    recorder.setInterfaces({});
    setLoopbackUp(true);
    ASSERT_TRUE(recorder.waitForCalls(1));
    monitor->destroy();
    EXPECT_EQ(std::vector<int>{2}, recorder.calls());
}

TEST_F(NetworkMonitorTest, InitAndDestroyAreSafeToRepeat)
{
    monitor->destroy();
    monitor->init();
    monitor->init();
    EXPECT_EQ(1, recorder.snapshots());
    monitor->destroy();
    monitor->destroy();

    // A stopped monitor starts again with a fresh snapshot and still hears
    // changes.
    listen(1);
    monitor->init();
    EXPECT_EQ(2, recorder.snapshots());
    recorder.setInterfaces({});
    setLoopbackUp(true);
    ASSERT_TRUE(recorder.waitForCalls(1));
}

TEST_F(NetworkMonitorTest, TheSystemSnapshotLeavesLoopbackOut)
{
    setLoopbackUp(true);
    EXPECT_TRUE(Monitor::systemInterfaces().empty());
}

// Whether the addresses can be reached reads that within 5 s (a veth's
// carrier comes a moment after its link is set up).
bool reachesWithin(const std::vector<std::string>& addresses, bool expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Monitor::canReach(addresses) != expected) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The way to an address is the kernel's route lookup: a route in the main
// table, one in another table behind a rule, or two halves of the address
// space each lead there; an interface without its carrier, routes flushed,
// or only an address elsewhere do not. Names are left out, and a list of
// names alone asks for an interface up and running with an address (a
// registrar known by name may sit on the local network), or a route beyond
// the local links.
TEST_F(NetworkMonitorTest, AnAddressIsReachedByTheKernelsRoutes)
{
    ASSERT_EQ(0, std::system("ip link add w4a type veth peer name w4b && ip addr add 10.7.0.1/24 dev w4a && "
                             "ip link set w4b up && ip link set w4a up"));
    const std::vector<std::string> onTheLink{"10.7.0.9"}, beyond{"10.5.0.2"}, names{"registrar.invalid"};
    EXPECT_TRUE(reachesWithin(onTheLink, true));
    EXPECT_TRUE(reachesWithin(beyond, false));
    EXPECT_TRUE(reachesWithin(names, true));
    setLoopbackUp(true);
    EXPECT_TRUE(Monitor::canReach({"127.0.0.1"}));
    EXPECT_TRUE(Monitor::canReach({"registrar.invalid", "10.5.0.2", "10.7.0.9"}));

    // A route to the registrar's network only, as on a LAN without a
    // default route.
    ASSERT_EQ(0, std::system("ip route add 10.5.0.0/24 via 10.7.0.254"));
    EXPECT_TRUE(reachesWithin(beyond, true));
    EXPECT_TRUE(reachesWithin(names, true));
    ASSERT_EQ(0, std::system("ip route del 10.5.0.0/24"));
    // The default route only in another table, behind a rule.
    ASSERT_EQ(0, std::system("ip route add default via 10.7.0.254 dev w4a table 100 && "
                             "ip rule add pref 100 not fwmark 0xca6c table 100"));
    EXPECT_TRUE(reachesWithin(beyond, true));
    EXPECT_TRUE(reachesWithin(names, true));
    ASSERT_EQ(0, std::system("ip rule del pref 100 && ip route flush table 100"));
    EXPECT_TRUE(reachesWithin(beyond, false));
    // Two halves in place of a default route.
    ASSERT_EQ(0, std::system("ip route add 0.0.0.0/1 via 10.7.0.254 && ip route add 128.0.0.0/1 via 10.7.0.254"));
    EXPECT_TRUE(reachesWithin(beyond, true));
    EXPECT_TRUE(reachesWithin(names, true));

    // The far end's link down: the carrier is lost, the routes stay.
    ASSERT_EQ(0, std::system("ip link set w4b down"));
    EXPECT_TRUE(reachesWithin(beyond, false));
    EXPECT_TRUE(reachesWithin(onTheLink, false));
    EXPECT_TRUE(reachesWithin(names, false));
    ASSERT_EQ(0, std::system("ip link set w4b up"));
    EXPECT_TRUE(reachesWithin(beyond, true));
    ASSERT_EQ(0, std::system("ip route flush dev w4a"));
    EXPECT_TRUE(reachesWithin(beyond, false));
    EXPECT_TRUE(reachesWithin(onTheLink, false));
    EXPECT_FALSE(Monitor::systemInterfaces().empty());
}

TEST(NetworkMonitorIds, IdsGrowByOneAndAreNotReused)
{
    Monitor monitor;
    const Monitor::ListenerId first = monitor.addEventListener([] {});
    const Monitor::ListenerId second = monitor.addEventListener([] {});
    EXPECT_EQ(first + 1, second);
    monitor.removeEventListener(first);
    EXPECT_EQ(first + 2, monitor.addEventListener([] {}));
}

TEST(NetworkMonitorEntries, EntryFormat)
{
    EXPECT_EQ("192.168.1.20;255.255.255.0;default",
              Monitor::createInterfaceEntry("192.168.1.20", "255.255.255.0", "default"));
}
