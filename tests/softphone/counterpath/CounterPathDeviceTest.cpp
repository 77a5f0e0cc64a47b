// Audio devices under the "counterpath" engine over the service's pipes: the
// audio system's devices as the SDK lists them, the active device of each
// direction, volume and mute, and a silent SDK.

#include "W4CounterPathTestSupport.h"

#include <gtest/gtest.h>

using W4Test::CounterPathService;

namespace {

struct DeviceRig {
    DeviceRig() { phone = service.phone(); }

    // The devices of a direction: description to object id.
    std::map<std::string, std::string> devices(const std::string& direction) {
        std::map<std::string, std::string> found;
        for (const std::string& id : CounterPathService::idsOf(service.get(phone, direction + "Devices")))
            found[CounterPathService::unquoted(service.get(id, "description"))] = id;
        return found;
    }

    // The descriptions of a direction's devices, sorted.
    std::vector<std::string> names(const std::string& direction) {
        std::vector<std::string> found;
        for (const auto& device : devices(direction))
            found.push_back(device.first);
        return found;
    }

    // The description of the active device of a direction.
    std::string active(const std::string& direction) {
        for (const auto& device : devices(direction))
            if (service.get(device.second, "isActive") == "true")
                return device.first;
        return "<none>";
    }

    // Changes the system's devices and waits for the phone's refresh.
    std::string audio(const std::string& command) {
        const std::string reply = service.audio(command);
        EXPECT_NE(service.waitEvent(R"("name":"devicesRefreshed")"), "<no event>") << command;
        return reply;
    }

    // Waits for a "volumeChanged" of the device with the data; the data of
    // the last one seen when none has it.
    std::string waitVolume(const std::string& device, const std::string& data) {
        const std::string wanted = R"({"event":{"data":)" + data + R"(,"name":"volumeChanged","objectId":")" + device + "\"}}";
        const std::string found = service.waitEvent(wanted, std::chrono::seconds(10));
        if (found != "<no event>")
            return data;
        std::string last = "<none>";
        for (const std::string& event : service.eventsOf(device)) {
            std::smatch match;
            if (std::regex_search(event, match, std::regex(R"re("data":(\[[^\]]*\]),"name":"volumeChanged")re")))
                last = match[1];
        }
        return last;
    }

    CounterPathService service;
    std::string phone;
};

TEST(CounterPathDevices, ListsTheSystemsDevicesAndRestoresTheActiveOneByName) {
    DeviceRig rig;
    EXPECT_EQ((std::vector<std::string>{"Virtual Audio Device"}), rig.names("capture"));
    EXPECT_EQ("Virtual Audio Device", rig.active("capture"));
    EXPECT_EQ("Virtual Audio Device", rig.active("playback"));

    const std::string mic = rig.audio("add in=1 out=0 name=Desk Mic").substr(3);
    const std::string headset = rig.audio("add in=1 out=2 name=Headset").substr(3);
    EXPECT_EQ((std::vector<std::string>{"Desk Mic", "Headset", "Virtual Audio Device"}), rig.names("capture"));
    EXPECT_EQ((std::vector<std::string>{"Headset", "Virtual Audio Device"}), rig.names("playback"));
    EXPECT_EQ("Virtual Audio Device", rig.active("capture"));

    rig.service.newJournal();
    EXPECT_EQ("true", rig.service.post(rig.devices("capture")["Headset"], "activate"));
    EXPECT_EQ(R"({"call":"Audio.setCaptureDevice","args":{"device":)" + headset + R"(,"role":0}})",
              rig.service.calls("Audio.setCaptureDevice").at(0));
    EXPECT_EQ("Headset", rig.active("capture"));

    // Another device leaves: the headset stays active, found again by its name.
    rig.service.newJournal();
    rig.audio("remove " + mic);
    EXPECT_EQ((std::vector<std::string>{"Headset", "Virtual Audio Device"}), rig.names("capture"));
    EXPECT_EQ("Headset", rig.active("capture"));
    EXPECT_EQ("Virtual Audio Device", rig.active("playback"));
    EXPECT_EQ(R"({"call":"Audio.setCaptureDevice","args":{"device":)" + headset + R"(,"role":0}})",
              rig.service.calls("Audio.setCaptureDevice").at(0));

    // The active device leaves: the first capture device takes its place.
    rig.audio("remove " + headset);
    EXPECT_EQ("Virtual Audio Device", rig.active("capture"));
}

TEST(CounterPathDevices, ReportsTheDevicesVolumeAndMuteForBothDirections) {
    DeviceRig rig;
    const std::string capture = rig.devices("capture")["Virtual Audio Device"];
    const std::string playback = rig.devices("playback")["Virtual Audio Device"];
    rig.service.eventsOf(capture);
    rig.service.eventsOf(playback);

    // Muting capture re-reads both directions from the audio system.
    EXPECT_EQ("true", rig.service.post(capture, "mute", "true"));
    EXPECT_EQ("[100,true]", rig.waitVolume(capture, "[100,true]"));
    EXPECT_EQ("[100,false]", rig.waitVolume(playback, "[100,false]"));
    EXPECT_EQ("true", rig.service.get(capture, "isMuted"));
    EXPECT_EQ("false", rig.service.get(playback, "isMuted"));

    EXPECT_EQ("true", rig.service.post(playback, "setVolume", "40"));
    EXPECT_EQ("[40,false]", rig.waitVolume(playback, "[40,false]"));
    EXPECT_EQ("[100,true]", rig.waitVolume(capture, "[100,true]"));
    EXPECT_EQ("40", rig.service.get(playback, "volume"));

    // A change made outside the service reaches the client too.
    const std::string audioId = rig.service.audio("list").substr(3, rig.service.audio("list").find(':') - 3);
    EXPECT_EQ("ok", rig.service.audio("volume " + audioId + " out 0.25"));
    EXPECT_EQ("[25,false]", rig.waitVolume(playback, "[25,false]"));
    EXPECT_EQ("25", rig.service.waitProperty(playback, "volume", "25"));
    EXPECT_EQ("ok", rig.service.audio("mute " + audioId + " in 0"));
    EXPECT_EQ("[100,false]", rig.waitVolume(capture, "[100,false]"));
}

TEST(CounterPathDevices, AQueryTheSdkNeverAnswersFailsInTimeAndOtherRequestsAreServed) {
    DeviceRig rig;
    const std::string capture = rig.devices("capture")["Virtual Audio Device"];
    ASSERT_EQ("ok", rig.service.sdk("silent on"));

    const auto start = std::chrono::steady_clock::now();
    rig.service.client.send(W4Test::request("mute", capture, "mute", "post", "true"));
    rig.service.client.send(W4Test::request("codecs", rig.phone, "codecs", "get"));
    EXPECT_EQ("false", CounterPathService::responseOf(rig.service.answer("mute")));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_NE(std::string::npos, rig.service.answer("codecs").find(R"({"name":"PCMU","priority":800})"));
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LT(waited, std::chrono::milliseconds(9000));
    EXPECT_EQ(R"({"details":"The SDK did not answer the volume query in time","what":"Failure"})",
              rig.service.get(capture, "error"));

    // A refresh that gets no answer keeps the devices known so far.
    rig.service.post(rig.phone, "refreshDevices");
    EXPECT_EQ((std::vector<std::string>{"Virtual Audio Device"}), rig.names("capture"));

    ASSERT_EQ("ok", rig.service.sdk("silent off"));
    EXPECT_EQ("true", rig.service.post(rig.devices("capture")["Virtual Audio Device"], "mute", "false"));
}

} // namespace
