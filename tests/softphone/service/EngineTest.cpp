// The engine base class's dispatch and printers, and device detection.

#include "W4AudioSystemControl.h"
#include "W4DeviceDetection.h"
#include "W4Engine.h"
#include "W4FakeEngine.h"
#include "W4Singleton.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <sstream>
#include <vector>

namespace {

// Renders any value through its operator<<.
template <typename T>
std::string printed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Records which direction's operations were called.
class DirectionEngine : public W4::Test::FakeEngine {
public:
    // Builds the fake with default callbacks; only the four direction-specific operations are
    // overridden.
    DirectionEngine() : FakeEngine(Callbacks()) {}
    // The comma operator records the direction first, then returns a default Status.
    W4::Status activateCaptureDevice(const DeviceId&) override { return calls.push_back("capture"), W4::Status(); }
    W4::Status activatePlaybackDevice(const DeviceId&) override { return calls.push_back("playback"), W4::Status(); }
    W4::Status muteCaptureDevice(const DeviceId&, bool) override { return calls.push_back("capture"), W4::Status(); }
    W4::Status mutePlaybackDevice(const DeviceId&, bool) override { return calls.push_back("playback"), W4::Status(); }
    std::vector<std::string> calls;
};

} // namespace

// DeviceType 0 goes to the capture operations; 1, 7 and 9 all go to playback, for both activation
// and muting.
TEST(Engine, DirectionZeroIsCaptureAndAnyOtherIsPlayback) {
    DirectionEngine engine;
    engine.activateDevice(1, W4::Engine::DeviceType(0));
    engine.activateDevice(1, W4::Engine::DeviceType(1));
    engine.activateDevice(1, W4::Engine::DeviceType(7));
    engine.muteDevice(1, W4::Engine::DeviceType(0), true);
    engine.muteDevice(1, W4::Engine::DeviceType(9), true);
    EXPECT_EQ((std::vector<std::string>{"capture", "playback", "playback", "capture", "playback"}), engine.calls);
}

TEST(Engine, Printers) {
    W4::Engine::CallInfo call;
    call.caller = "alice";
    call.callee = "bob";
    EXPECT_EQ("alice to bob", printed(call));
    call.registrarAddress = "127.0.0.1:5060";
    // The registrar part is printed only once registrarAddress is set.
    EXPECT_EQ("alice to bob, registrar=127.0.0.1:5060", printed(call));
    EXPECT_EQ("deviceId=3, name='Mic', isCaptureDevice=1, isPlaybackDevice=0",
              printed(W4::Engine::DeviceInfo{3, "Mic", true, false}));
    EXPECT_EQ("codec='PCMU', priority=128", printed(W4::Engine::CodecInfo{"PCMU", 128}));
}

// Listener ids are handed out one after another, so removing the newest one does not free its id
// for reuse.
TEST(DeviceDetection, ListenerIdsGrowAndAreNotReused) {
    W4::DeviceDetection detection;
    std::vector<int> called;
    const auto first = detection.addEventListener([&] { called.push_back(1); });
    const auto second = detection.addEventListener([&] { called.push_back(2); });
    EXPECT_EQ(first + 1, second);
    detection.removeEventListener(second);
    // Removing an id that was never issued leaves the listeners unchanged.
    detection.removeEventListener(12345); // never issued: nothing changes
    const auto third = detection.addEventListener([&] { called.push_back(3); });
    EXPECT_EQ(second + 1, third);
    detection.notifyAll();
    // Only the listeners still registered are called, in the order they were added.
    EXPECT_EQ((std::vector<int>{1, 3}), called);
}

TEST(DeviceDetection, AChangeOfTheSystemDeviceListNotifiesEveryListenerOnAnotherThread) {
    // Uses the process-wide instance, the same one the service's own code would share.
    auto detection = W4::Util::Singleton<W4::DeviceDetection>::shared();
    std::mutex mutex;
    std::condition_variable changed;
    int notifications = 0;
    std::thread::id thread;
    detection->addEventListener([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++notifications;
        thread = std::this_thread::get_id();
        changed.notify_all();
    });
    // The listener is registered before init, so it sees the first change.
    detection->init();
    W4::AudioSystem::Control::DeviceSpec headset;
    headset.name = "Headset";
    W4::AudioSystem::Control::addDevice(headset);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits up to 10 s; a timeout fails the test at this point.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return notifications > 0; }));
        // The notification ran on a thread other than the test's.
        EXPECT_NE(std::this_thread::get_id(), thread);
    }
    // After destroy, a further device change must not reach the listener.
    detection->destroy();
    // Both waits drain pending notifications, so the count compared below is stable.
    W4::AudioSystem::Control::waitForNotifications();
    const int before = notifications;
    W4::AudioSystem::Control::addDevice(headset);
    W4::AudioSystem::Control::waitForNotifications();
    EXPECT_EQ(before, notifications);
}
