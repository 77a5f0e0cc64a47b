// A phone of the engine "pjsip": pjsua runs, its codecs and the audio
// system's devices are listed, and the media settings round-trip.

#include "W4PJSIPServiceFixture.h"

#include <gtest/gtest.h>

using W4Test::PJSIPService;

namespace {

// The codec list with JSON's escaped slashes plain.
std::string plain(std::string text) {
    for (size_t at; (at = text.find("\\/")) != std::string::npos;)
        text.erase(at, 1);
    return text;
}

// The priority pjsua lists for a codec, or -1.
int priorityOf(const std::string& json, const std::string& name) {
    const std::string codecs = plain(json);
    std::smatch match;
    if (std::regex_search(codecs, match, std::regex(R"(\{"name":")" + name + R"(","priority":(\d+)\})")))
        return std::stoi(match[1]);
    return -1;
}

std::string firstCodec(const std::string& json) {
    const std::string codecs = plain(json);
    std::smatch match;
    return std::regex_search(codecs, match, std::regex(R"(\{"name":"([^"]+)\")")) ? std::string(match[1]) : "";
}

} // namespace

TEST(PJSIPEnginePhone, StartsWithCodecsAndDevices) {
    PJSIPService service;
    ASSERT_EQ(W4Test::Ready, service.ready);
    const std::string phone = service.phone();
    ASSERT_TRUE(std::regex_match(phone, std::regex(R"(phone-\d+)"))) << phone;
    EXPECT_EQ("null", service.get(phone, "error"));
    EXPECT_EQ(R"("running")", service.get(phone, "state"));
    const std::string codecs = service.get(phone, "codecs");
    for (const char* name : {"PCMU/8000/1", "PCMA/8000/1", "GSM/8000/1", "G729/8000/1"})
        EXPECT_GT(priorityOf(codecs, name), 0) << name << " in " << codecs;
    EXPECT_NE(std::string::npos, service.get(phone, "captureDevices").find("device-")) << "capture";
    EXPECT_NE(std::string::npos, service.get(phone, "playbackDevices").find("device-")) << "playback";
    // A second phone shares the engine.
    const std::string second = service.phone("c2");
    EXPECT_NE(phone, second);
    EXPECT_EQ(codecs, service.get(second, "codecs"));
    EXPECT_EQ(0, service.stop());
}

TEST(PJSIPEnginePhone, CodecPriorities) {
    PJSIPService service;
    const std::string phone = service.phone();
    // Priorities clamp to 255 (which pjmedia lists as 254, keeping the top
    // for itself); names match in any case, whole.
    EXPECT_EQ("true", service.post(phone, "setCodecPriority", R"({"name":"pcma","priority":300})"));
    std::string codecs = service.get(phone, "codecs");
    EXPECT_EQ(254, priorityOf(codecs, "PCMA/8000/1"));
    EXPECT_EQ("PCMA/8000/1", firstCodec(codecs));
    EXPECT_EQ("true", service.post(phone, "setCodecPriority", R"({"name":"G729","priority":"200"})"));
    EXPECT_EQ(200, priorityOf(service.get(phone, "codecs"), "G729/8000/1"));
    // Priority 0 disables a codec; it stays listed.
    EXPECT_EQ("true", service.post(phone, "setCodecPriority", R"({"name":"GSM","priority":0})"));
    EXPECT_EQ(0, priorityOf(service.get(phone, "codecs"), "GSM/8000/1"));

    codecs = service.get(phone, "codecs");
    EXPECT_EQ("false", service.post(phone, "setCodecPriority", R"({"name":"nosuch","priority":10})"));
    EXPECT_EQ(0u, service.get(phone, "error").find(R"({"details":"\"nosuch\" names no codec; the codecs are PC)"))
        << service.get(phone, "error");
    EXPECT_EQ(codecs, service.get(phone, "codecs"));
    EXPECT_EQ("false", service.post(phone, "setCodecPriority", R"({"priority":10})"));
    EXPECT_EQ(R"({"details":"","what":"Codec name is not specified"})", service.get(phone, "error"));
    EXPECT_EQ(0, service.stop());
}

TEST(PJSIPEnginePhone, MediaSettingsRoundTrip) {
    PJSIPService service;
    const std::string phone = service.phone();
    EXPECT_EQ("20", service.get(phone, "ptime"));
    EXPECT_EQ("true", service.get(phone, "silenceSupression"));
    EXPECT_EQ("false", service.get(phone, "autoEchoCancellation"));
    EXPECT_EQ("false", service.get(phone, "autoGainControl"));

    // The values in force are accepted as they are; a packet time of 0 is refused.
    EXPECT_EQ("true", service.post(phone, "setPtime", "20"));
    EXPECT_EQ("20", service.get(phone, "ptime"));
    EXPECT_EQ("false", service.post(phone, "setPtime", "0"));
    EXPECT_EQ("true", service.post(phone, "setSilenceSupression", "true"));
    EXPECT_EQ("true", service.get(phone, "silenceSupression"));
    EXPECT_EQ("false", service.post(phone, "setAutoGainControl", "true"));
    EXPECT_EQ("false", service.get(phone, "autoGainControl"));

    // Echo cancellation is kept over every reopening of the sound port.
    EXPECT_EQ("true", service.post(phone, "setAutoEchoCancellation", "true"));
    EXPECT_EQ("true", service.get(phone, "autoEchoCancellation"));
    const std::string before = service.get(phone, "captureDevices");
    EXPECT_EQ("true", service.post(phone, "setPtime", "30"));
    EXPECT_EQ("30", service.get(phone, "ptime"));
    // The change reopens the sound port through a device refresh.
    EXPECT_NE("<no event>", service.waitEvent("devicesRefreshed"));
    EXPECT_NE(before, service.get(phone, "captureDevices"));
    EXPECT_EQ("true", service.get(phone, "autoEchoCancellation"));
    EXPECT_EQ("true", service.post(phone, "setSilenceSupression", "false"));
    EXPECT_EQ("false", service.get(phone, "silenceSupression"));
    EXPECT_NE("<no event>", service.waitEvent("devicesRefreshed"));
    EXPECT_EQ("null", service.post(phone, "refreshDevices"));
    EXPECT_EQ("true", service.get(phone, "autoEchoCancellation"));
    EXPECT_EQ("true", service.post(phone, "setAutoEchoCancellation", "false"));
    EXPECT_EQ("false", service.get(phone, "autoEchoCancellation"));
    EXPECT_EQ("null", service.post(phone, "refreshDevices"));
    EXPECT_EQ("false", service.get(phone, "autoEchoCancellation"));
    EXPECT_EQ(0, service.stop());
}
