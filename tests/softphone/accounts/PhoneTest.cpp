// The phone object over the service's pipes, with the fake engine: codecs,
// media settings, device lists and their events.

#include "W4AccountsTestSupport.h"

#include <gtest/gtest.h>

using W4Test::Softphone;

TEST(Phone, CodecsAndMediaSettings) {
    Softphone service;
    const std::string phone = service.phone("c");
    EXPECT_EQ(R"("c")", service.get(phone, "contextId"));
    EXPECT_EQ(R"("running")", service.get(phone, "state"));
    // The engine lists its codecs with their priorities. Slashes come out escaped as "\/" in the
    // JSON answer.
    EXPECT_EQ(R"([{"name":"PCMU\/8000\/1","priority":128},{"name":"PCMA\/8000\/1","priority":127}])",
              service.get(phone, "codecs"));
    // Drops what the engine has recorded so far, so the check after the loop sees only codec
    // changes.
    service.newRecord();

    struct Case {
        std::string args;
        std::string answer;
        std::string error;
    };
    // A priority given as a text of digits, such as "5", is taken as a number, while "x" counts as
    // no priority. A name may differ in case or leave off trailing parts: "pcmu" reaches the
    // engine as PCMU/8000/1 and "PCMA/8000" as PCMA/8000/1.
    const Case cases[] = {
        {"{}", "false", Softphone::error("Codec name is not specified")},
        {R"({"priority":5})", "false", Softphone::error("Codec name is not specified")},
        {R"({"name":"PCMU/8000/1"})", "false", Softphone::error("Codec priority is not specified")},
        {R"({"name":"PCMU/8000/1","priority":"x"})", "false", Softphone::error("Codec priority is not specified")},
        {R"({"name":"PCMU/8000/1","priority":"5"})", "true", "null"},
        {R"({"name":"PCMA/8000/1","priority":127})", "true", "null"},
        // The engine hears only a name it listed, as it listed it.
        {R"({"name":"","priority":5})", "false", Softphone::error("Codec name is not specified", "the codec name is empty")},
        {R"({"name":"PCMU/","priority":5})", "false",
         Softphone::error("Unable to set priority of specified codec",
                          R"(\"PCMU\/\" names no codec; the codecs are PCMU\/8000\/1, PCMA\/8000\/1 (a name is )"
                          R"(taken whole, alone or with its clock rate and channel count))")},
        {R"({"name":"pcmu","priority":9})", "true", "null"},
        {R"({"name":"PCMA/8000","priority":8})", "true", "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.answer, service.post(phone, "setCodecPriority", c.args)) << c.args;
        EXPECT_EQ(c.error, service.get(phone, "error")) << c.args;
    }
    // Only the four accepted cases reach the engine, each under the codec's full listed name. A
    // refused case records nothing.
    EXPECT_EQ("setCodecPriority PCMU/8000/1 5\nsetCodecPriority PCMA/8000/1 127\nsetCodecPriority PCMU/8000/1 9\n"
              "setCodecPriority PCMA/8000/1 8\n",
              service.newRecord());
    const std::pair<std::string, std::string> notMaps[] = {
        {R"("PCMU")", "must be an object, not a text or number"},
        {"", "is missing; it must be an object"},
    };
    // Arguments of the wrong JSON type are refused by the request frame itself, not by the phone's
    // error property. The raw answer is therefore compared with an error frame.
    for (const auto& args : notMaps) {
        const std::string answer = service.request(phone, "setCodecPriority", "post", args.first);
        EXPECT_EQ(service.errorFrame(R"(setCodecPriority: the argument \"args\" )" + args.second), answer)
            << args.first;
    }

    EXPECT_EQ("true", service.post(phone, "setPtime", R"("30")"));
    EXPECT_EQ("30", service.get(phone, "ptime"));
    EXPECT_EQ("setPtime 30\n", service.newRecord());
    // The bounds are those of a 32-bit unsigned number. "-1" is quoted back as text, while a
    // string argument is named only by its kind.
    const std::pair<std::string, std::string> notNumbers[] = {
        {"-1", R"(must be a whole number from 0 to 4294967295, not \"-1\")"},
        {R"("abc")", "must be a whole number from 0 to 4294967295, not a text"},
        {"", "is missing; it must be a whole number from 0 to 4294967295"},
    };
    for (const auto& args : notNumbers) {
        const std::string answer = service.request(phone, "setPtime", "post", args.first);
        EXPECT_EQ(service.errorFrame(R"(setPtime: the argument \"args\" )" + args.second), answer) << args.first;
    }
    // Each setting is read through a property whose name is the setting with its first letter
    // lowered, for example "SilenceSupression" becomes "silenceSupression". Each one starts false
    // and turns true after its setter.
    for (const std::string setting : {"SilenceSupression", "AutoEchoCancellation", "AutoGainControl"}) {
        std::string property = setting;
        property[0] = static_cast<char>(std::tolower(property[0]));
        EXPECT_EQ("false", service.get(phone, property));
        EXPECT_EQ("true", service.post(phone, "set" + setting, "true"));
        EXPECT_EQ("true", service.get(phone, property));
        // A JSON text such as "yes" is not read as a boolean, even though setPtime accepts its
        // number as a text.
        const std::string answer = service.request(phone, "set" + setting, "post", R"("yes")");
        EXPECT_EQ(service.errorFrame("set" + setting + R"(: the argument \"args\" must be true or false, not a text)"),
                  answer)
            << setting;
    }
    EXPECT_EQ(0, service.stop());
}

TEST(Phone, DeviceListsAndRefresh) {
    Softphone service;
    const std::string phone = service.phone("c");
    const std::string other = service.phone("d");
    // The engine is told of two devices. The headset appears in both the capture and the playback
    // lists, and the speaker appears only in playback, so the lists hold one and two ids.
    service.report("devices 1:Headset:cp 2:Speaker:p");

    // The refresh's events reach every phone before the answer.
    EXPECT_EQ("null", service.post(phone, "refreshDevices"));
    // Both phones receive a devicesRefreshed event, not just the one asked to refresh.
    EXPECT_EQ(Softphone::event(phone, "devicesRefreshed", "[]"), service.waitEvent(phone));
    EXPECT_EQ(Softphone::event(other, "devicesRefreshed", "[]"), service.waitEvent(other));

    const std::string capture = service.get(phone, "captureDevices");
    const std::string playback = service.get(phone, "playbackDevices");
    EXPECT_TRUE(std::regex_match(capture, std::regex(R"re(\["device-\d+"\])re"))) << capture;
    EXPECT_TRUE(std::regex_match(playback, std::regex(R"re(\["device-\d+","device-\d+"\])re"))) << playback;
    // The headset is listed in both directions under two ids.
    EXPECT_EQ(std::string::npos, playback.find(capture.substr(1, capture.size() - 2)));
    // A second read gives the same ids, so reading a device list does not mint new device objects.
    EXPECT_EQ(capture, service.get(phone, "captureDevices"));
    EXPECT_EQ(0, service.stop());
}
