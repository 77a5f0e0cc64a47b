// SIGTERM and SIGHUP (a logout, a shut-down, the supervisor's stop) and
// SIGINT (Ctrl-C in the terminal of a service started by hand) end the
// service as the end of its input does, on either engine: the call up (an
// incoming one through kamailio, as the counterpath engine takes no
// outgoing ones) is hung up with a BYE and the account un-REGISTERed before the service exits
// with code 0, also when the whole group (the SIP helper with it) gets the
// signal, and when SIGTERM and SIGHUP come together, as at the end of a
// session. The same signal again ends it at once.
#include "W4CallServiceFixture.h"
#include "W4Kamailio.h"
#include "W4RawSipPeer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <thread>
#include <tuple>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::SippPeer;
using W4Test::SippRun;
using W4Test::TempDir;

namespace {

std::string createPhone(CallService& service, const std::string& engine) {
    return FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + engine + R"(","version":"1.4090.0"})"));
}

// The processes the service started (the SIP helper), from every one of its
// threads.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end;
         !error && task != end; task.increment(error)) {
        std::ifstream file((task->path() / "children").string());
        for (pid_t child; file >> child;)
            children.push_back(child);
    }
    return children;
}

class SignalShutdown : public ::testing::TestWithParam<std::tuple<std::string, std::vector<int>, bool>> {};

} // namespace

TEST_P(SignalShutdown, HangsUpTheCallAndDeregistersAsAClosedInputDoes) {
    const std::string engine = std::get<0>(GetParam());
    const std::vector<int> signals = std::get<1>(GetParam());
    const bool group = std::get<2>(GetParam());
    TempDir dir;
    // Registrar and proxy: the call goes through it on either engine.
    W4Test::Kamailio::Options options;
    options.auth = false;
    W4Test::Kamailio kamailio(dir / "kamailio", options);
    ASSERT_TRUE(kamailio.started) << kamailio.log();

    CallService service;
    ASSERT_TRUE(service.started);
    const std::string account = service.registeredAccount(createPhone(service, engine), "alice", kamailio.address());
    ASSERT_FALSE(account.empty()) << service.logText() << kamailio.log();
    // A caller that leaves the answered call to the callee to end (for 4 s).
    SippPeer caller(dir.str(), "uac");
    SippRun run;
    run.scenario = "uac-any-final.xml";
    run.remote = kamailio.address();
    run.values["REQUEST_URI"] = "sip:alice@" + kamailio.address();
    run.values["TO_URI"] = "sip:alice@" + kamailio.address();
    ASSERT_TRUE(caller.start(run));
    const std::string call = service.incomingCall(account);
    ASSERT_FALSE(call.empty()) << caller.log();
    ASSERT_EQ("true", service.post(call, "accept"));
    ASSERT_TRUE(service.inState(call, "accepted")) << caller.log();
    auto unregistered = [](const W4Test::Kamailio::Register& r) { return r.expires == "0"; };

    // A terminal's hang-up or a logout signals the service's whole group,
    // the SIP helper with it.
    // The end of a session sends SIGTERM and SIGHUP at once.
    const pid_t pid = service.client.pid();
    const std::vector<pid_t> children = group ? childrenOf(pid) : std::vector<pid_t>();
    for (int signal : signals) {
        for (pid_t child : children)
            ::kill(child, signal);
        ::kill(pid, signal);
    }
    EXPECT_EQ(0, service.client.wait(std::chrono::seconds(30))) << service.logText();
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_EQ(1u, caller.receivedCount("BYE ")) << caller.messages();
    EXPECT_TRUE(kamailio.waitRegisters(1, unregistered)) << kamailio.log();
    EXPECT_NE(std::string::npos, service.logText().find("Stopping on signal "));
}

namespace {

std::string caseName(const ::testing::TestParamInfo<std::tuple<std::string, std::vector<int>, bool>>& info) {
    std::string name = std::get<0>(info.param);
    for (int signal : std::get<1>(info.param))
        name += signal == SIGTERM ? "Term" : signal == SIGINT ? "Int" : "Hup";
    return name + (std::get<2>(info.param) ? "ToTheGroup" : "");
}

} // namespace

INSTANTIATE_TEST_SUITE_P(EnginesAndSignals, SignalShutdown,
                         ::testing::Combine(::testing::Values("pjsip", "counterpath"),
                                            ::testing::Values(std::vector<int>{SIGTERM}, std::vector<int>{SIGHUP},
                                                              std::vector<int>{SIGINT},
                                                              std::vector<int>{SIGTERM, SIGHUP}),
                                            ::testing::Values(false)),
                         caseName);
// Only the counterpath engine has a helper process in the service's group.
INSTANTIATE_TEST_SUITE_P(SignalsToTheGroup, SignalShutdown,
                         ::testing::Combine(::testing::Values("counterpath"),
                                            ::testing::Values(std::vector<int>{SIGTERM}, std::vector<int>{SIGHUP},
                                                              std::vector<int>{SIGINT},
                                                              std::vector<int>{SIGTERM, SIGHUP}),
                                            ::testing::Values(true)),
                         caseName);

// A second signal while the shut-down waits (for a registrar that answered
// the REGISTER and then stays silent, so the un-REGISTER waits) ends the
// service at once, by that signal.
TEST(SignalShutdownAgain, ASecondSignalEndsTheServiceAtOnce) {
    W4Test::RawSipPeer registrar;
    ASSERT_TRUE(registrar.bound());
    CallService service;
    ASSERT_TRUE(service.started);
    const std::string account =
        service.account(createPhone(service, "pjsip"), "alice", "secret", registrar.address(), "udp");
    ASSERT_EQ("true", service.post(account, "register"));
    W4Test::SipMessage request;
    ASSERT_TRUE(registrar.waitFor(request, std::chrono::seconds(10),
                                  [](const W4Test::SipMessage& m) { return m.method() == "REGISTER"; }));
    std::string answer = "SIP/2.0 200 OK\n";
    for (const char* name : {"Via", "From", "Call-ID", "CSeq"})
        answer += std::string(name) + ": " + request.header(name) + "\n";
    answer += "To: " + request.header("To") + ";tag=reg-1\nContact: " + request.header("Contact") +
              ";expires=3600\nExpires: 3600\nContent-Length: 0\n\n";
    registrar.send(request.fromPort, answer);
    ASSERT_TRUE(service.waitState(account, "registered"));

    ::kill(service.client.pid(), SIGTERM);
    // The un-REGISTER is on its way, unanswered.
    W4Test::SipMessage unregister;
    ASSERT_TRUE(registrar.waitFor(unregister, std::chrono::seconds(10), [](const W4Test::SipMessage& m) {
        return m.method() == "REGISTER" && m.header("Expires") == "0";
    })) << service.logText();
    const auto second = std::chrono::steady_clock::now();
    ::kill(service.client.pid(), SIGTERM);
    EXPECT_EQ(128 + SIGTERM, service.client.wait(std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(3));
}
