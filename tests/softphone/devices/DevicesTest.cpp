// Audio devices over the service's pipes, with the fake engine's device list
// driven through its control socket.

#include "W4FakeEngineService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

using W4Test::FakeEngineService;

namespace {

const std::string CreatePhone = R"({"contextId":"c","engine":"counterpath","version":"1.4090.0"})";

// A phone whose engine lists: 1 Headset (both directions), 2 Mic (capture,
// no mute control, refuses activation), 3 Speaker (playback, no volume
// control), 4 Nothing (neither), and 1 again for capture under another name.
struct DevicesTest : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(service.started);
        phone = FakeEngineService::unquoted(service.post("softphone", "createPhone", CreatePhone));
        ASSERT_EQ(0u, phone.find("phone-")) << phone;
        ASSERT_EQ("ok", service.control("devices 1:Headset:cp 2:Mic:c:nomute,noactivate 3:Speaker:p:novolume "
                                        "4:Nothing:- 1:Duplicate:c"));
        refresh();
    }

    // Rebuilds through the engine's device-change report and reads the lists.
    void refresh() {
        ASSERT_EQ("ok", service.control("devicesChanged"));
        ASSERT_EQ(R"({"event":{"data":[],"name":"devicesRefreshed","objectId":")" + phone + "\"}}",
                  service.waitEvent("devicesRefreshed"));
        capture = byDescription("captureDevices");
        playback = byDescription("playbackDevices");
    }

    // The phone's list of one direction, as description -> object id; every
    // listed device answers its direction's type.
    std::map<std::string, std::string> byDescription(const std::string& list) {
        std::map<std::string, std::string> devices;
        for (const std::string& id : FakeEngineService::idsOf(service.get(phone, list))) {
            EXPECT_EQ(0u, id.find("device-")) << id;
            EXPECT_EQ(list == "captureDevices" ? "\"capture\"" : "\"playback\"", service.get(id, "type"));
            devices[FakeEngineService::unquoted(service.get(id, "description"))] = id;
        }
        return devices;
    }

    // The record lines of device commands (activate, mute, set volume), in order.
    std::string commands() {
        std::istringstream in(service.record());
        std::string lines;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("activate", 0) == 0 || line.rfind("mute", 0) == 0 || line.rfind("set", 0) == 0)
                lines += line + "\n";
        return lines;
    }

    FakeEngineService service;
    std::string phone;
    std::map<std::string, std::string> capture;
    std::map<std::string, std::string> playback;
};

TEST_F(DevicesTest, EveryDirectionOfAnEngineDeviceIsADeviceOfItsOwn) {
    // The first name listed for an id and direction wins; a device with
    // neither direction is not listed.
    ASSERT_EQ(2u, capture.size());
    ASSERT_EQ(1u, capture.count("Headset"));
    ASSERT_EQ(1u, capture.count("Mic"));
    ASSERT_EQ(2u, playback.size());
    ASSERT_EQ(1u, playback.count("Headset"));
    ASSERT_EQ(1u, playback.count("Speaker"));
    EXPECT_NE(capture["Headset"], playback["Headset"]);

    for (const std::string& id : {capture["Headset"], capture["Mic"], playback["Speaker"]}) {
        EXPECT_EQ("true", service.get(id, "valid")) << id;
        EXPECT_EQ("null", service.get(id, "error")) << id;
        EXPECT_EQ("false", service.get(id, "isActive")) << id;
    }
    EXPECT_EQ(R"({"canControlMute":true,"canControlVolume":true})", service.get(capture["Headset"], "capabilities"));
    EXPECT_EQ(R"({"canControlMute":false,"canControlVolume":true})", service.get(capture["Mic"], "capabilities"));
    EXPECT_EQ(R"({"canControlMute":true,"canControlVolume":false})", service.get(playback["Speaker"], "capabilities"));
    // A failed query reads as false or 0 and leaves "error" alone.
    EXPECT_EQ("false", service.get(capture["Mic"], "isMuted"));
    EXPECT_EQ("0", service.get(playback["Speaker"], "volume"));
    EXPECT_EQ("null", service.get(playback["Speaker"], "error"));
    EXPECT_EQ(0, service.stop());
}

TEST_F(DevicesTest, ActivationGoesToTheEngineOnceAndAlwaysTellsThePhone) {
    const std::string activeChanged = R"({"event":{"data":["capture"],"name":"activeDeviceChanged","objectId":")" +
                                      phone + "\"}}";
    EXPECT_EQ("true", service.post(capture["Headset"], "activate"));
    EXPECT_EQ(activeChanged, service.waitEvent("activeDeviceChanged"));
    EXPECT_EQ("true", service.get(capture["Headset"], "isActive"));
    EXPECT_EQ("false", service.get(playback["Headset"], "isActive"));

    // Already active: the engine is not asked again, the phone still hears of it.
    EXPECT_EQ("true", service.post(capture["Headset"], "activate", R"({"ignored":1})"));
    EXPECT_EQ(activeChanged, service.waitEvent("activeDeviceChanged"));

    // Refused by the engine: its status is kept, the phone still hears of it.
    EXPECT_EQ("false", service.post(capture["Mic"], "activate"));
    EXPECT_EQ(activeChanged, service.waitEvent("activeDeviceChanged"));
    EXPECT_EQ(R"({"details":"device 2 cannot be activated","what":"Unable to set specified audio device"})",
              service.get(capture["Mic"], "error"));
    EXPECT_EQ("true", service.get(capture["Headset"], "isActive"));

    EXPECT_EQ("true", service.post(playback["Speaker"], "activate"));
    EXPECT_EQ(R"({"event":{"data":["playback"],"name":"activeDeviceChanged","objectId":")" + phone + "\"}}",
              service.waitEvent("activeDeviceChanged"));
    EXPECT_EQ("true", service.get(playback["Speaker"], "isActive"));
    EXPECT_EQ(0, service.stop());
    EXPECT_EQ("activateCaptureDevice 1\nactivateCaptureDevice 2\nactivatePlaybackDevice 3\n", commands());
}

TEST_F(DevicesTest, MuteAndVolumeReachTheEngineInTheDevicesDirection) {
    struct Case {
        std::string device, attr, args, answer;
    };
    const Case cases[] = {
        {capture["Headset"], "mute", "true", "true"},
        {capture["Headset"], "mute", R"("0")", "true"},
        {capture["Headset"], "mute", R"("1")", "true"},
        {playback["Headset"], "setVolume", "70", "true"},
        {capture["Headset"], "setVolume", R"("25")", "true"},
        {capture["Mic"], "mute", "true", "false"},
        {playback["Speaker"], "setVolume", "10", "false"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.answer, service.post(c.device, c.attr, c.args)) << c.attr << " " << c.args;

    EXPECT_EQ("true", service.get(capture["Headset"], "isMuted"));
    EXPECT_EQ("false", service.get(playback["Headset"], "isMuted"));
    EXPECT_EQ("25", service.get(capture["Headset"], "volume"));
    EXPECT_EQ("70", service.get(playback["Headset"], "volume"));
    EXPECT_EQ("null", service.get(capture["Headset"], "error"));
    EXPECT_EQ(R"({"details":"","what":"Unsupported capability"})", service.get(capture["Mic"], "error"));
    EXPECT_EQ(R"({"details":"","what":"Unsupported capability"})", service.get(playback["Speaker"], "error"));
    // A later command that succeeds clears the kept failure.
    EXPECT_EQ("true", service.post(capture["Mic"], "setVolume", "40"));
    EXPECT_EQ("null", service.get(capture["Mic"], "error"));

    // Arguments that do not convert are error replies; the device is not touched.
    const Case bad[] = {
        {capture["Headset"], "mute", "{}", "must be true or false, not an object or list"},
        {capture["Headset"], "mute", R"("yes")", "must be true or false, not a text"},
        {capture["Headset"], "mute", "", "is missing; it must be true or false"},
        {playback["Headset"], "setVolume", "-1", R"(must be a whole number from 0 to 4294967295, not \"-1\")"},
        {playback["Headset"], "setVolume", "null", "must be a whole number from 0 to 4294967295, not null"},
    };
    for (const Case& c : bad) {
        const std::string answer = service.request(c.device, c.attr, "post", c.args);
        EXPECT_EQ(service.errorFrame(c.attr + R"(: the argument \"args\" )" + c.answer), answer)
            << c.attr << " " << c.args;
    }
    EXPECT_EQ("70", service.get(playback["Headset"], "volume"));
    EXPECT_EQ(0, service.stop());
    EXPECT_EQ("muteCaptureDevice 1 1\nmuteCaptureDevice 1 0\nmuteCaptureDevice 1 1\nsetPlaybackDeviceVolume 1 70\n"
              "setCaptureDeviceVolume 1 25\nmuteCaptureDevice 2 1\nsetPlaybackDeviceVolume 3 10\n"
              "setCaptureDeviceVolume 2 40\n",
              commands());
}

TEST_F(DevicesTest, VolumeReportsReachTheDeviceObjectOfThatDirection) {
    // Neither an id the engine does not list nor a direction the device
    // lacks has an object to tell.
    EXPECT_EQ("ok", service.control("volume playback 9 10 0"));
    EXPECT_EQ("ok", service.control("volume playback 2 11 0"));
    EXPECT_EQ("ok", service.control("volume capture 1 33 1"));
    EXPECT_EQ(R"({"event":{"data":[33,true],"name":"volumeChanged","objectId":")" + capture["Headset"] + "\"}}",
              service.waitEvent("volumeChanged"));
    EXPECT_EQ("ok", service.control("volume playback 1 80 0"));
    EXPECT_EQ(R"({"event":{"data":[80,false],"name":"volumeChanged","objectId":")" + playback["Headset"] + "\"}}",
              service.waitEvent("volumeChanged"));
    EXPECT_EQ(0, service.stop());
}

TEST_F(DevicesTest, ARebuildReplacesEveryDeviceObject) {
    const auto oldCapture = capture;
    const auto oldPlayback = playback;
    ASSERT_EQ("ok", service.control("devices 1:Headset:cp 5:USB:p"));
    refresh();
    EXPECT_EQ(1u, capture.size());
    EXPECT_EQ(2u, playback.size());
    EXPECT_EQ(1u, playback.count("USB"));
    for (const auto* old : {&oldCapture, &oldPlayback})
        for (const auto& device : *old) {
            for (const std::string verb : {"get", "post"}) {
                const std::string answer = service.request(device.second, verb == "get" ? "type" : "mute", verb, "true");
                EXPECT_EQ(service.errorFrame("Unknown objectId"), answer) << device.first;
            }
        }
    EXPECT_NE(oldCapture.at("Headset"), capture["Headset"]);
    EXPECT_NE(oldPlayback.at("Headset"), playback["Headset"]);
    EXPECT_EQ("true", service.get(playback["USB"], "valid"));

    // The new objects hear the engine's reports; the old ones are gone.
    EXPECT_EQ("ok", service.control("volume playback 5 12 1"));
    EXPECT_EQ(R"({"event":{"data":[12,true],"name":"volumeChanged","objectId":")" + playback["USB"] + "\"}}",
              service.waitEvent("volumeChanged"));
    EXPECT_EQ(0, service.stop());
    EXPECT_EQ("", commands());
}

} // namespace
