// Phone creation through the root object, with the test build of the service
// whose "counterpath" engine is a fake that records what it is asked.

#include "W4FakeEngineService.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using W4Test::ServiceProcess;

namespace {

const std::string Ready = R"({"event":{"data":["1.4090.0"],"name":"ready","objectId":"softphone"}})";

// Wraps requests to the root object "softphone"; call takes the request id, the object, the
// attribute, the method and optional arguments, and returns the raw answer frame.
struct FakeService : W4Test::FakeEngineService {
    using FakeEngineService::FakeEngineService;

    std::string createPhone(const std::string& id, const std::string& args) {
        return call(id, "softphone", "createPhone", "post", args);
    }
    std::string error(const std::string& id) { return call(id, "softphone", "error", "get"); }
};

// Gives the JSON value of "response" from a frame answered for host "h". Any other text comes back
// wrapped in "<not a response: …>", so a failing comparison shows the whole frame.
std::string responseOf(const std::string& answer) {
    std::smatch match;
    // regex_match must cover the whole answer; the greedy group runs up to the last "}".
    if (std::regex_match(answer, match, std::regex(R"(\{"hostId":"h","id":"[^"]*","response":(.*)\})")))
        return match[1];
    return "<not a response: " + answer + ">";
}

} // namespace

TEST(CreatePhone, ActivatesTheEngineOnceAndGivesOnePhonePerContext) {
    FakeService service;
    const std::string first = responseOf(service.createPhone("1", R"({"contextId":"c1","engine":"counterpath","version":"1.4090.0"})"));
    EXPECT_TRUE(std::regex_match(first, std::regex(R"("phone-\d+")"))) << first;
    // The same context gets the same phone back even with the engine name in other case and a
    // failing engine option; the record below shows that the engine was initialized only once.
    EXPECT_EQ(first, responseOf(service.createPhone("2", R"({"contextId":"c1","engine":"CounterPath","version":"1.4090.0","engineOptions":{"fail":true}})")));
    const std::string other = responseOf(service.createPhone("3", R"({"contextId":"c2","engine":"counterpath","version":"1.4090.0"})"));
    EXPECT_NE(first, other);
    EXPECT_TRUE(std::regex_match(other, std::regex(R"("phone-\d+")"))) << other;

    // Strips the JSON quotes around the phone id so it can be used as an object id.
    const std::string phone = first.substr(1, first.size() - 2);
    EXPECT_EQ(R"({"hostId":"h","id":"4","response":"c1"})", service.call("4", phone, "contextId", "get"));
    EXPECT_EQ(R"({"hostId":"h","id":"5","response":"running"})", service.call("5", phone, "state", "get"));
    // After successful creations the error attribute holds null.
    EXPECT_EQ(R"({"hostId":"h","id":"6","response":null})", service.error("6"));
    EXPECT_EQ(0, service.stop());
    // Started once, devices read once the environment was up, stopped at shut-down.
    EXPECT_EQ("initialize\nrefreshDevices\ndestroy\n", service.record());
}

TEST(CreatePhone, FailuresAreAnsweredEmptyAndKeptAsTheError) {
    struct Case {
        std::string args;
        std::string error;
    };
    // Each case is a refused request paired with the exact error object it leaves. A missing
    // version or engine is reported in "details"; an empty or absent context id, an unknown engine
    // name and a failed engine start are reported only in "what".
    const Case cases[] = {
        {R"({"contextId":"c","engine":"counterpath"})",
         R"({"details":"version is not specified","what":"Some mandatory parameters are absent"})"},
        {R"({"engine":"counterpath"})", R"({"details":"","what":"Context Id is not specified"})"},
        {R"({"contextId":"","engine":"counterpath","version":"1.4090.0"})",
         R"({"details":"","what":"Context Id is not specified"})"},
        {R"({"contextId":"c","version":"1.4090.0"})",
         R"({"details":"engine is not specified","what":"Some mandatory parameters are absent"})"},
        {R"({"contextId":"c","engine":"counterpathx","version":"1.4090.0"})",
         R"({"details":"","what":"SIP Engine is unknown"})"},
        {R"({"contextId":"c","engine":"pjsip","version":"1.4090.0"})", R"({"details":"","what":"SIP Engine is unknown"})"},
        // An empty JSON string is a text: a name no engine has.
        {R"({"contextId":"c","engine":"","version":"1.4090.0"})", R"({"details":"","what":"SIP Engine is unknown"})"},
        {R"({"contextId":"c","engine":"counterpath","version":"1.4090.0","engineOptions":{"fail":true}})",
         R"({"details":"","what":"SIP Engine is not initialized"})"},
    };
    FakeService service;
    int id = 0;
    for (const Case& c : cases) {
        const std::string n = std::to_string(++id);
        EXPECT_EQ("null", responseOf(service.createPhone(n, c.args))) << c.args;
        // The error requests use ids "e1", "e2", … so that they never repeat the ids of the
        // creation requests.
        EXPECT_EQ(R"({"hostId":"h","id":"e)" + n + R"(","response":)" + c.error + "}", service.error("e" + n))
            << c.args;
    }
    // A later success leaves the last failure in place; the failed start is tried again.
    EXPECT_NE("null", responseOf(service.createPhone("ok", R"({"contextId":"c","engine":"counterpath","version":"1"})")));
    // The success did not clear the error: it still holds the failure from the last case.
    EXPECT_NE(std::string::npos, service.error("last").find("SIP Engine is not initialized"));
    EXPECT_EQ(0, service.stop());
    // Two initializations: the one that failed, then the retry for this success.
    EXPECT_EQ("initialize\ninitialize\nrefreshDevices\ndestroy\n", service.record());
}

TEST(CreatePhone, ExpectedVersionVariable) {
    // The variable is placed in the service's environment.
    FakeService service(std::map<std::string, std::string>{{"__W4_EXPECTED_SOFTPHONE_VERSION", "2.0.0"}});
    // Asking for the expected version is refused, because the package reports 1.4090.0.
    EXPECT_EQ("null", responseOf(service.createPhone("1", R"({"contextId":"c","engine":"counterpath","version":"2.0.0"})")));
    EXPECT_EQ(R"({"hostId":"h","id":"2","response":{"details":"Malformed softphone package: expected version 2.0.0, actual 1.4090.0","what":"Version mismatch"}})",
              service.error("2"));
    // The package's own version is accepted despite the variable.
    EXPECT_NE("null", responseOf(service.createPhone("3", R"({"contextId":"c","engine":"counterpath","version":"1.4090.0"})")));
    EXPECT_NE("null", responseOf(service.createPhone("4", R"({"contextId":"c","engine":"counterpath","version":"1.0.0"})")));
    // A version that matches neither is accepted too, and the mismatch is only logged as a warning
    // event.
    EXPECT_NE(std::string::npos, service.waitEvent("Another version expected on client side. Current version 1.4090.0, requested 1.0.0").find("[WARN ]"));
    EXPECT_EQ(0, service.stop());
}

namespace {

} // namespace

TEST(CreatePhone, PluggingADeviceRefreshesTheDevicesOfEveryStartedEngine) {
    W4Test::TempDir sockets;
    const std::string socket = (sockets / "audio.sock").string();
    // The service's audio control listens on a socket inside the temporary directory.
    FakeService service(std::map<std::string, std::string>{{"W4_AUDIO_CONTROL_SOCKET", socket}});
    const std::string phone = responseOf(service.createPhone("1", R"({"contextId":"c","engine":"counterpath","version":"1"})"));
    ASSERT_NE("null", phone);
    // The control socket answers a successful command with text starting "ok ".
    EXPECT_EQ(0u, W4Test::socketCommand(socket, "add in=1 out=0 name=Headset").find("ok "));
    const std::string event = service.waitEvent("devicesRefreshed");
    // phone still carries its JSON quotes, so it goes straight into the objectId field.
    EXPECT_EQ(R"({"event":{"data":[],"name":"devicesRefreshed","objectId":)" + phone + "}}", event);
    EXPECT_EQ(0, service.stop());
    // The second refreshDevices is the one caused by the added headset.
    EXPECT_EQ("initialize\nrefreshDevices\nrefreshDevices\ndestroy\n", service.record());
}
