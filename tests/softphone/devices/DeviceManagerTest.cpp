// The device manager and its devices in process, over the fake engine: what
// a device answers once a rebuild has left it behind.

#include "W4CallManager.h"
#include "W4Device.h"
#include "W4DeviceManager.h"
#include "W4EnvironmentManager.h"
#include "W4FakeEngine.h"
#include "W4PhoneManager.h"
#include "W4TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

namespace {

// A null error reads as "<no error>" rather than failing, so the comparison shows it.
std::string whatOf(const W4::JsError& error) {
    return error ? W4::convert_variant(error->at("what"), W4::type_spec<std::string>()) : "<no error>";
}

struct DeviceManagerTest : ::testing::Test {
    // The record variable is set before the fake engine is built, so each test records into its
    // own temporary directory.
    void SetUp() override {
        ::setenv("W4_FAKE_ENGINE_RECORD", (dir / "engine.txt").c_str(), 1);
        engine = boost::make_shared<W4::Test::FakeEngine>(W4::Engine::Callbacks());
        environment.m_engine = engine;
        environment.m_deviceManager = boost::make_shared<W4::DeviceManager>();
        environment.m_phoneManager = boost::make_shared<W4::PhoneManager>(W4::Engine::CounterPath);
        // One system device, "Headset", with id 1; the lists show it once as capture and once as
        // playback.
        engine->setSystemDevices({{1, "Headset", true, true}}, {});
    }
    // Devices hold their manager: without this the two keep each other.
    void TearDown() override {
        // The check skips destroy when a test has already replaced the environment and its manager
        // is null.
        if (environment.m_deviceManager)
            environment.m_deviceManager->destroy();
    }

    W4Test::TempDir dir;
    boost::shared_ptr<W4::Test::FakeEngine> engine;
    W4::EnvironmentManager::Environment environment;
};

// refreshDevices before init leaves both lists empty; only init fills them.
TEST_F(DeviceManagerTest, ListsAreEmptyUntilInit) {
    const auto manager = environment.m_deviceManager;
    manager->refreshDevices();
    EXPECT_TRUE(manager->captureDevices().empty());
    EXPECT_TRUE(manager->playbackDevices().empty());
    manager->init(environment);
    ASSERT_EQ(1u, manager->captureDevices().size());
    ASSERT_EQ(1u, manager->playbackDevices().size());
    EXPECT_EQ("Headset", manager->playbackDevices()[0]->description());
}

// After the rebuild the old objects report themselves invalid, and every command through them
// fails with a not-found status. Capabilities still read true because the failure is not
// "Unsupported capability". The record holds just the two refreshDevices lines, one from init and
// one from the rebuild, and no device command.
TEST_F(DeviceManagerTest, ADeviceLeftBehindByARebuildNeverReachesTheEngine) {
    const auto manager = environment.m_deviceManager;
    manager->init(environment);
    const W4::DevicePtr capture = manager->captureDevices().at(0);
    const W4::DevicePtr playback = manager->playbackDevices().at(0);
    EXPECT_TRUE(capture->valid());
    manager->refreshDevices();

    EXPECT_FALSE(capture->valid());
    EXPECT_FALSE(capture->isActive());
    EXPECT_FALSE(capture->mute(true));
    EXPECT_EQ(W4::Status::CaptureDeviceNotFound, manager->muteDevice(*capture, true).code());
    EXPECT_EQ("Specified capture device is not found", whatOf(capture->error()));
    EXPECT_FALSE(playback->setVolume(10));
    EXPECT_FALSE(playback->activate());
    EXPECT_EQ(W4::Status::PlaybackDeviceNotFound, manager->setDeviceVolume(*playback, 10).code());
    EXPECT_EQ(W4::Status::PlaybackDeviceNotFound, manager->isDeviceMuted(*playback).status().code());
    // Only "Unsupported capability" denies a capability.
    const W4::VariantMap capabilities = playback->getCapabilities();
    EXPECT_TRUE(boost::any_cast<bool>(capabilities.at("canControlMute").any()));
    EXPECT_TRUE(boost::any_cast<bool>(capabilities.at("canControlVolume").any()));
    EXPECT_EQ("refreshDevices\nrefreshDevices\n", W4Test::readFile(dir / "engine.txt"));
}

// destroy frees the devices and empties the lists at once. The manager and engine expire only
// after the test drops its own engine pointer and environment.
TEST_F(DeviceManagerTest, ShutDownReleasesTheManagerItsDevicesAndTheEngine) {
    boost::weak_ptr<W4::DeviceManager> manager = environment.m_deviceManager;
    environment.m_deviceManager->init(environment);
    const boost::weak_ptr<W4::Device> device = environment.m_deviceManager->playbackDevices().at(0);
    const boost::weak_ptr<W4::Test::FakeEngine> weakEngine = engine;
    environment.m_deviceManager->destroy();
    EXPECT_TRUE(device.expired());
    EXPECT_TRUE(environment.m_deviceManager->captureDevices().empty());

    engine.reset();
    environment = W4::EnvironmentManager::Environment();
    EXPECT_TRUE(manager.expired());
    EXPECT_TRUE(weakEngine.expired());
}

// The service's shut-down: once the registry has destroyed its environments,
// nothing keeps the device manager, though its devices held it.
TEST(EnvironmentShutDown, ReleasesTheDeviceManagerAndItsDevices) {
    // The engine's record file has to be named before the registry builds any engine.
    W4Test::TempDir dir;
    ::setenv("W4_FAKE_ENGINE_RECORD", (dir / "engine.txt").c_str(), 1);
    W4::EnvironmentManager registry;
    registry.init([](W4::EnvironmentManager::Environment&) { return W4::Engine::Callbacks(); });
    boost::weak_ptr<W4::DeviceManager> manager;
    boost::weak_ptr<W4::Device> device;
    boost::shared_ptr<W4::CallManager> calls;
    {
        W4::EnvironmentManager::Environment& environment = registry.environment(W4::Engine::CounterPath);
        const auto engine = boost::dynamic_pointer_cast<W4::Test::FakeEngine>(environment.m_engine);
        ASSERT_TRUE(!!engine);
        engine->setSystemDevices({{1, "Headset", true, true}}, {});
        environment.activate(W4::VariantMap());
        ASSERT_TRUE(environment.isActive());
        manager = environment.m_deviceManager;
        device = environment.m_deviceManager->playbackDevices().at(0);
        // calls is held strongly so the call manager outlives destroy; it is initialised with an
        // empty environment after the checks.
        calls = environment.m_callManager;
    }
    registry.destroy();
    EXPECT_TRUE(device.expired());
    EXPECT_TRUE(manager.expired());
    // The account and call managers hold each other, which shut-down leaves
    // as it is; the test lets them go.
    calls->init(W4::EnvironmentManager::Environment());
}

TEST(Device, TypeNames) {
    // A Device can be built with a null manager just to read its type name; a type outside the
    // enum reads "unknown".
    const boost::shared_ptr<W4::DeviceManager> manager;
    EXPECT_EQ("capture", W4::Device(W4::Device::Capture, "a", manager).typeName());
    EXPECT_EQ("playback", W4::Device(W4::Device::Playback, "a", manager).typeName());
    EXPECT_EQ("unknown", W4::Device(static_cast<W4::Device::Type>(7), "a", manager).typeName());
}

} // namespace
