// The engine "pjsip"'s audio devices over the service's pipes, with virtual
// devices plugged and unplugged through the audio system's test control.
#include "W4CallServiceFixture.h"

#include <gtest/gtest.h>

using W4Test::CallService;
using W4Test::FakeEngineService;

namespace {

struct DeviceRig {
    // The members are initialised in declaration order, dir, then socket, then service, so the
    // socket path exists before the service gets it through the W4_AUDIO_CONTROL_SOCKET variable;
    // reordering the fields would hand the service an empty path.
    DeviceRig() : socket((dir / "audio.sock").string()), service(std::string(), {{"W4_AUDIO_CONTROL_SOCKET", socket}}) {
        phone = service.phone();
    }

    std::string control(const std::string& command) {
        // The socket file appears only once the service's audio system is listening, so each
        // command waits for it rather than failing on a missing file.
        W4Test::waitFor([&] { return boost::filesystem::exists(socket); });
        return W4Test::socketCommand(socket, command);
    }

    // The capture device object with that description, or "".
    std::string captureDevice(const std::string& name) {
        // Descriptions come back as JSON strings, so the name is wrapped in quotes: "Headset"
        // matches "\"Headset\"". The list is fetched on every call because a refresh replaces the
        // device objects.
        for (const std::string& id : FakeEngineService::idsOf(service.get(phone, "captureDevices")))
            if (service.get(id, "description") == "\"" + name + "\"")
                return id;
        // An empty id means no device of that name; the tests assert on it before using the id.
        return "";
    }

    W4Test::TempDir dir;
    std::string socket;
    CallService service;
    std::string phone;
};

} // namespace

TEST(PJSIPDevices, PluggingRefreshesAndTheActiveDeviceIsKeptByName) {
    DeviceRig rig;
    // An "add" answers "ok " followed by the new device's id, so a match at position 0 means the
    // device was plugged.
    ASSERT_EQ(0u, rig.control("add in=1 out=1 name=Headset").find("ok "));
    // waitEvent yields "<no event>" when none arrives, so this checks that the plug triggered a
    // refresh.
    EXPECT_NE("<no event>", rig.service.waitEvent("devicesRefreshed"));
    const std::string headset = rig.captureDevice("Headset");
    ASSERT_FALSE(headset.empty());
    EXPECT_EQ("true", rig.service.post(headset, "activate"));
    EXPECT_EQ("true", rig.service.get(headset, "isActive"));

    // Another device comes: new device objects, the headset still active.
    const std::string speaker = rig.control("add in=1 out=1 name=Speaker");
    ASSERT_EQ(0u, speaker.find("ok "));
    EXPECT_NE("<no event>", rig.service.waitEvent("devicesRefreshed"));
    // The id is looked up again because the refresh made new objects; being active is carried over
    // by the device's name.
    const std::string again = rig.captureDevice("Headset");
    ASSERT_FALSE(again.empty());
    EXPECT_EQ("true", rig.service.get(again, "isActive"));
    EXPECT_EQ("false", rig.service.get(rig.captureDevice("Speaker"), "isActive"));

    // Unplugged: the list loses it.
    EXPECT_EQ("ok", rig.control("remove " + speaker.substr(3)));
    EXPECT_NE("<no event>", rig.service.waitEvent("devicesRefreshed"));
    EXPECT_EQ("", rig.captureDevice("Speaker"));
    EXPECT_EQ("true", rig.service.get(rig.captureDevice("Headset"), "isActive"));
    // stop returns the service's exit status, and 0 means a clean shutdown.
    EXPECT_EQ(0, rig.service.stop());
}

TEST(PJSIPDevices, ActivatingADeviceThatDoesNotOpenFails) {
    DeviceRig rig;
    const std::string added = rig.control("add in=1 out=1 name=Broken");
    ASSERT_EQ(0u, added.find("ok "));
    EXPECT_NE("<no event>", rig.service.waitEvent("devicesRefreshed"));
    const std::string broken = rig.captureDevice("Broken");
    ASSERT_FALSE(broken.empty());
    // The device is made unopenable only after it is listed, so activation reaches the open itself
    // and fails there.
    EXPECT_EQ("ok", rig.control("alive " + added.substr(3) + " 0"));
    EXPECT_EQ("false", rig.service.post(broken, "activate"));
    EXPECT_NE(std::string::npos, rig.service.get(broken, "error").find("Unable to set specified audio device"))
        << rig.service.get(broken, "error");
    EXPECT_EQ("false", rig.service.get(broken, "isActive"));
    EXPECT_EQ(0, rig.service.stop());
}

// The system's default device, last active, stops working: after a refresh
// nothing could be opened, and the device does not read as active.
TEST(PJSIPDevices, ADefaultDeviceThatDoesNotOpenIsNotActive) {
    DeviceRig rig;
    const std::string added = rig.control("add in=1 out=1 name=Broken");
    ASSERT_EQ(0u, added.find("ok "));
    const std::string id = added.substr(3);
    EXPECT_NE("<no event>", rig.service.waitEvent("devicesRefreshed"));
    // Making Broken the system's default input means it is both the default and the last active
    // device when it dies.
    EXPECT_EQ("ok", rig.control("default-input " + id));
    EXPECT_EQ("true", rig.service.post(rig.captureDevice("Broken"), "activate"));
    EXPECT_EQ("ok", rig.control("alive " + id + " 0"));
    rig.service.post(rig.phone, "refreshDevices");
    const std::string broken = rig.captureDevice("Broken");
    ASSERT_FALSE(broken.empty());
    // Although it is the default and was last active, the device cannot open after the refresh, so
    // it must not read as active.
    EXPECT_EQ("false", rig.service.get(broken, "isActive"));
    EXPECT_EQ(0, rig.service.stop());
}

TEST(PJSIPDevices, VolumeAndMuteChangesReachTheClient) {
    DeviceRig rig;
    const std::string added = rig.control("add in=1 out=1 name=Headset");
    ASSERT_EQ(0u, added.find("ok "));
    EXPECT_NE("<no event>", rig.service.waitEvent("devicesRefreshed"));
    const std::string headset = rig.captureDevice("Headset");
    ASSERT_FALSE(headset.empty());
    const std::string id = added.substr(3);
    // Changed in the system, on a device that is not the active one.
    EXPECT_EQ("ok", rig.control("volume " + id + " in 0.4"));
    EXPECT_EQ(R"({"event":{"data":[40,false],"name":"volumeChanged","objectId":")" + headset + "\"}}",
              rig.service.waitEvent(R"("name":"volumeChanged","objectId":")" + headset + "\""));
    // Muting leaves the volume at 40 and only flips the second element to true.
    EXPECT_EQ("ok", rig.control("mute " + id + " in 1"));
    EXPECT_EQ(R"({"event":{"data":[40,true],"name":"volumeChanged","objectId":")" + headset + "\"}}",
              rig.service.waitEvent(R"("name":"volumeChanged","objectId":")" + headset + "\""));
    // Changed by the client.
    EXPECT_EQ("true", rig.service.post(headset, "setVolume", "70"));
    EXPECT_NE("<no event>", rig.service.waitEvent(R"("data":[70,true],"name":"volumeChanged")"));
    EXPECT_EQ("70", rig.service.get(headset, "volume"));
    EXPECT_EQ(0, rig.service.stop());
}

TEST(PJSIPDevices, ControlsADeviceLacksAnswerFailure) {
    DeviceRig rig;
    // controls=none plugs a device with no volume or mute controls, so both requests below answer
    // false and leave an error on the object.
    ASSERT_EQ(0u, rig.control("add in=1 out=1 controls=none name=Plain").find("ok "));
    EXPECT_NE("<no event>", rig.service.waitEvent("devicesRefreshed"));
    const std::string plain = rig.captureDevice("Plain");
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ("false", rig.service.post(plain, "setVolume", "50"));
    EXPECT_EQ("false", rig.service.post(plain, "mute", "true"));
    EXPECT_NE("null", rig.service.get(plain, "error"));
    EXPECT_EQ(0, rig.service.stop());
}

TEST(PJSIPDevices, ADuplexDeviceStaysActiveBothWaysAfterARefresh) {
    DeviceRig rig;
    ASSERT_EQ(0u, rig.control("add in=1 out=1 name=Headset").find("ok "));
    EXPECT_NE("<no event>", rig.service.waitEvent("devicesRefreshed"));
    // This looks the device up in the playback list the way captureDevice does in the capture
    // list. The explicit std::string() keeps both returns deducing the same type.
    auto playbackDevice = [&](const std::string& name) {
        for (const std::string& id : FakeEngineService::idsOf(rig.service.get(rig.phone, "playbackDevices")))
            if (rig.service.get(id, "description") == "\"" + name + "\"")
                return id;
        return std::string();
    };
    // The capture and playback sides of one duplex device are separate objects and are activated
    // one by one.
    EXPECT_EQ("true", rig.service.post(rig.captureDevice("Headset"), "activate"));
    EXPECT_EQ("true", rig.service.post(playbackDevice("Headset"), "activate"));
    ASSERT_EQ(0u, rig.control("add in=1 out=1 name=Other").find("ok "));
    EXPECT_NE("<no event>", rig.service.waitEvent("devicesRefreshed"));
    EXPECT_EQ("true", rig.service.get(rig.captureDevice("Headset"), "isActive"));
    EXPECT_EQ("true", rig.service.get(playbackDevice("Headset"), "isActive"));
    EXPECT_EQ(0, rig.service.stop());
}

// A phone opens its sound devices once when it starts, and a refresh that
// keeps the active devices by name opens them once more: each open and each
// switch stops the bridge's clock and starts another, with pjsua's lock held.
TEST(PJSIPDevices, StartAndRefreshOpenTheDevicesOnce) {
    DeviceRig rig;
    // Counts every "Opening sound device" line in the service's log, each search restarting one
    // character past the last match.
    auto opens = [&] {
        const std::string log = rig.service.logText();
        std::size_t count = 0;
        for (auto at = log.find("Opening sound device"); at != std::string::npos;
             at = log.find("Opening sound device", at + 1))
            ++count;
        return count;
    };
    // The phone opens its devices exactly once at start, before any virtual device is added.
    EXPECT_EQ(1u, opens());

    ASSERT_EQ(0u, rig.control("add in=1 out=1 name=Headset").find("ok "));
    EXPECT_NE("<no event>", rig.service.waitEvent("devicesRefreshed"));
    const std::string headset = rig.captureDevice("Headset");
    ASSERT_FALSE(headset.empty());
    EXPECT_EQ("true", rig.service.post(headset, "activate"));
    std::string playback;
    for (const std::string& id : FakeEngineService::idsOf(rig.service.get(rig.phone, "playbackDevices")))
        if (rig.service.get(id, "description") == "\"Headset\"")
            playback = id;
    ASSERT_FALSE(playback.empty());
    EXPECT_EQ("true", rig.service.post(playback, "activate"));

    const std::size_t before = opens();
    // Earlier events are cleared so that the wait below can only see the refresh posted next.
    rig.service.events.clear();
    rig.service.post(rig.phone, "refreshDevices");
    EXPECT_NE("<no event>", rig.service.waitEvent("devicesRefreshed"));
    // With both active devices kept by name, the refresh opens the devices exactly one more time.
    EXPECT_EQ(before + 1, opens());
    EXPECT_EQ("true", rig.service.get(rig.captureDevice("Headset"), "isActive"));
    EXPECT_EQ(0, rig.service.stop());
}
