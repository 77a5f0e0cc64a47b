// The SDK's SIP helper under load and against hostile peers, over the
// service's pipes: many accounts registering at once, a stream of incoming
// calls while other accounts come and go against a registrar that never
// answers, remote requests that would set up calls by themselves, and the
// helper's end with the service.

#include "W4CallServiceFixture.h"
#include "W4Kamailio.h"

#include <csignal>
#include <cstring>
#include <random>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::Kamailio;
using W4Test::SippPeer;
using W4Test::SippRun;

namespace {

using Clock = std::chrono::steady_clock;

const std::string CounterPathPhone = R"({"contextId":"c1","engine":"counterpath","version":"1.4090.0"})";

Kamailio::Options openProxy() {
    Kamailio::Options options;
    options.auth = false;
    options.requestRouteHead =
        "  if (is_method(\"PUBLISH\")) { xlog(\"L_ALERT\", \"W4PUBLISH event=[$hdr(Event)]\\n\"); }";
    return options;
}

bool alive(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

// A UDP socket on loopback that takes every datagram and answers none.
struct SilentRegistrar {
    SilentRegistrar() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~SilentRegistrar() {
        if (fd >= 0)
            ::close(fd);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    int fd = -1;
    unsigned port = 0;
};

struct Rig {
    explicit Rig(Kamailio::Options options = openProxy(), std::map<std::string, std::string> environment = {})
        : kamailio(dir / "kamailio", options),
          service(std::string(), withControl(environment)) {
        if (kamailio.started)
            phone = FakeEngineService::unquoted(service.post("softphone", "createPhone", CounterPathPhone));
    }

    std::map<std::string, std::string> withControl(std::map<std::string, std::string> environment) {
        environment["W4_CPSDK_CONTROL_SOCKET"] = "../sdk.sock";
        return environment;
    }

    std::string account(const std::string& user, const std::string& domain, const std::string& more = std::string()) {
        return service.account(phone, user, "secret", domain, "udp", more);
    }

    pid_t helper() {
        const std::string answer = W4Test::socketCommand((service.dir / "sdk.sock").string(), "helper-pid");
        return answer.rfind("ok ", 0) == 0 ? static_cast<pid_t>(std::stol(answer.substr(3))) : -1;
    }

    // The service's own "version", timed.
    std::chrono::milliseconds versionTime() {
        const auto start = Clock::now();
        const std::string version = service.get("softphone", "version");
        EXPECT_NE(std::string::npos, version.find('"')) << version;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }

    W4Test::TempDir dir;
    Kamailio kamailio;
    CallService service;
    std::string phone;
};

// Whether every account had that state within the time, in any order.
bool allInState(CallService& service, const std::vector<std::string>& accounts, const std::string& state,
                std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (const std::string& account : accounts) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !service.waitState(account, state, left))
            return false;
    }
    return true;
}

// The ids of the "incomingCall" events received so far for the account; the
// events are forgotten.
std::vector<std::string> takeIncoming(CallService& service, const std::string& account) {
    std::vector<std::string> calls;
    const std::regex incoming(R"re("data":\["(call-\d+)"\],"name":"incomingCall","objectId":")re" + account + "\"");
    for (auto it = service.events.begin(); it != service.events.end();) {
        std::smatch match;
        if (std::regex_search(*it, match, incoming)) {
            calls.push_back(match[1]);
            it = service.events.erase(it);
        } else {
            ++it;
        }
    }
    return calls;
}

} // namespace

// Eight accounts registered at once and all deregistered at once, again and
// again: every cycle completes.
TEST(CounterPathHelperLoad, EightAccountsRegisterAndDeregisterTogether) {
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    std::vector<std::string> accounts;
    for (int i = 0; i < 8; ++i)
        accounts.push_back(rig.account("user" + std::to_string(i), rig.kamailio.address()));
    for (int cycle = 0; cycle < 10; ++cycle) {
        for (const std::string& account : accounts)
            ASSERT_EQ("true", rig.service.post(account, "register")) << "cycle " << cycle;
        ASSERT_TRUE(allInState(rig.service, accounts, "registered", std::chrono::seconds(15))) << "cycle " << cycle;
        for (const std::string& account : accounts)
            ASSERT_EQ("true", rig.service.post(account, "deregister")) << "cycle " << cycle;
        ASSERT_TRUE(allInState(rig.service, accounts, "unregistered", std::chrono::seconds(15))) << "cycle " << cycle;
    }
    EXPECT_EQ(0, rig.service.stop());
}

// 30 s of incoming calls, about 20 a second, those reaching the client
// declined (two accepted, with call-quality reports running), while four
// other accounts register and deregister every 50 ms against a registrar
// that never answers. The service answers throughout, and the calls keep
// reaching the client to the end.
TEST(CounterPathHelperLoad, IncomingCallsWhileAccountsComeAndGo) {
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    SilentRegistrar silent;
    ASSERT_NE(0u, silent.port);
    const std::string alice = rig.account("alice", rig.kamailio.address(), R"(,"rtcpXr":{"isEnabled":true,"interval":1})");
    ASSERT_EQ("true", rig.service.post(alice, "register"));
    ASSERT_TRUE(rig.service.waitState(alice, "registered"));
    std::vector<std::string> others;
    for (int i = 0; i < 4; ++i)
        others.push_back(rig.account("other" + std::to_string(i), silent.address()));

    SippPeer caller(rig.dir.str(), "uac");
    SippRun run;
    run.scenario = "uac-any-final.xml";
    run.remote = rig.kamailio.address();
    run.values["REQUEST_URI"] = "sip:alice@" + rig.kamailio.address();
    run.values["TO_URI"] = "sip:alice@" + rig.kamailio.address();
    run.calls = 600;
    run.rate = 20;
    run.timeoutSeconds = 60;
    ASSERT_TRUE(caller.start(run));

    const auto end = Clock::now() + std::chrono::seconds(30);
    bool registering = false;
    size_t seen = 0;
    auto lastSeen = Clock::now();
    std::chrono::milliseconds longestGap{0};
    std::vector<std::pair<std::string, Clock::time_point>> accepted;
    std::chrono::milliseconds slowest{0};
    while (Clock::now() < end) {
        for (const std::string& other : others)
            rig.service.post(other, registering ? "deregister" : "register");
        registering = !registering;
        for (const std::string& call : takeIncoming(rig.service, alice)) {
            ++seen;
            longestGap = std::max(longestGap,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastSeen));
            lastSeen = Clock::now();
            // Two calls are answered for a moment (the service declines
            // others meanwhile), the others declined.
            if ((seen == 40 || seen == 160) && rig.service.post(call, "accept") == "true")
                accepted.emplace_back(call, Clock::now());
            else
                rig.service.post(call, "decline");
        }
        for (auto it = accepted.begin(); it != accepted.end();) {
            if (Clock::now() - it->second > std::chrono::milliseconds(2500)) {
                EXPECT_EQ("true", rig.service.post(it->first, "hangup"));
                it = accepted.erase(it);
            } else {
                ++it;
            }
        }
        slowest = std::max(slowest, rig.versionTime());
        ASSERT_LT(slowest.count(), 2000) << "the service stopped answering";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    longestGap = std::max(longestGap, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastSeen));
    // The service declines a call while another rings or is answered; the
    // calls it lets through keep coming to the end.
    EXPECT_LT(longestGap.count(), 5000) << "calls stopped reaching the client";
    EXPECT_GT(seen, 40u) << "answers: 486 " << caller.receivedCount("SIP/2.0 486") << ", 603 "
                          << caller.receivedCount("SIP/2.0 603") << ", 480 " << caller.receivedCount("SIP/2.0 480")
                          << ", 200 " << caller.receivedCount("SIP/2.0 200") << ", 100 "
                          << caller.receivedCount("SIP/2.0 100") << "\n"
                          << caller.log().substr(0, 1000) << "\nevents: " << [&] {
                                 std::string all;
                                 for (const std::string& e : rig.service.events)
                                     if (all.size() < 3000 && e.find("stateChanged\",\"objectId\":\"account") == std::string::npos && e.find("EBUSY") == std::string::npos)
                                         all += e + "\n";
                                 return all;
                             }();
    EXPECT_NE(std::string::npos, rig.kamailio.log().find("W4PUBLISH event=[vq-rtcpxr]")) << rig.kamailio.log();
    for (const auto& call : accepted)
        rig.service.post(call.first, "hangup");
    caller.stop();
    // The helper still takes a new registration at once.
    for (const std::string& other : others)
        rig.service.post(other, "deregister");
    const std::string bob = rig.account("bob", rig.kamailio.address());
    ASSERT_EQ("true", rig.service.post(bob, "register"));
    EXPECT_TRUE(rig.service.waitState(bob, "registered", std::chrono::seconds(5)));
}


namespace {

// Whether a thread of the process has been blocked in a send for the whole
// of the last second.
bool blockedSending(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    std::set<std::string> sending;
    for (int i = 0; i < 10; ++i) {
        std::set<std::string> now;
        const std::string list = W4Test::commandOutput("grep -l -E '^(44|46) ' " + tasks + "*/syscall 2>/dev/null");
        std::istringstream lines(list);
        for (std::string line; std::getline(lines, line);)
            if (i == 0 || sending.count(line))
                now.insert(line);
        sending.swap(now);
        if (sending.empty())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

} // namespace

class CounterPathStuckHelper : public ::testing::TestWithParam<bool> {};

// The service stops reading (it is stopped) while calls keep coming: the
// helper's reports fill the socket and its main thread blocks writing. Then
// the helper is sent SIGTERM, or the service is killed outright: either way
// the helper ends within a few seconds.
TEST_P(CounterPathStuckHelper, EndsWhenTold) {
    const bool killService = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    const std::string alice = rig.account("alice", rig.kamailio.address());
    ASSERT_EQ("true", rig.service.post(alice, "register"));
    ASSERT_TRUE(rig.service.waitState(alice, "registered"));
    const pid_t helper = rig.helper();
    ASSERT_TRUE(alive(helper));
    const pid_t service = static_cast<pid_t>(
        std::atol(W4Test::commandOutput("ps -o ppid= -p " + std::to_string(helper)).c_str()));
    ASSERT_GT(service, 1);

    SippPeer caller(rig.dir.str(), "uac");
    SippRun run;
    run.scenario = "uac-any-final.xml";
    run.remote = rig.kamailio.address();
    run.values["REQUEST_URI"] = "sip:alice@" + rig.kamailio.address();
    run.values["TO_URI"] = "sip:alice@" + rig.kamailio.address();
    run.calls = 0;
    run.rate = 100;
    run.timeoutSeconds = 90;
    ASSERT_EQ(0, ::kill(service, SIGSTOP));
    ASSERT_TRUE(caller.start(run));
    const bool blocked = W4Test::waitUntil([&] { return blockedSending(helper); }, std::chrono::seconds(60));
    caller.stop();
    if (!blocked)
        ::kill(service, SIGCONT);
    ASSERT_TRUE(blocked) << "the helper never blocked";

    if (killService)
        ASSERT_EQ(0, ::kill(service, SIGKILL));
    else
        ASSERT_EQ(0, ::kill(helper, SIGTERM));
    EXPECT_TRUE(W4Test::waitUntil([&] {
        // A child of the stopped service stays a zombie until it is reaped.
        const std::string state = W4Test::commandOutput("ps -o stat= -p " + std::to_string(helper));
        return state.empty() || state[0] == 'Z';
    }, std::chrono::seconds(12)));
    if (!killService)
        ::kill(service, SIGCONT);
    if (alive(helper) && W4Test::commandOutput("ps -o stat= -p " + std::to_string(helper))[0] != 'Z')
        ::kill(helper, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(CounterPathHelperEnd, CounterPathStuckHelper, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ServiceKilled") : std::string("Sigterm");
                         });

// Accounts on SIP ports of their own, one after the other, more of them than
// pjsua has transport slots: the transport of an account that is gone makes
// room for the next one.
TEST(CounterPathHelperLoad, AccountsOnManyPortsOneAfterTheOther) {
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    for (int i = 0; i < 12; ++i) {
        const unsigned port = W4Test::freeLoopbackPort();
        ASSERT_NE(0u, port);
        const std::string account = rig.account("user" + std::to_string(i), rig.kamailio.address(),
                                                R"(,"sip":{"port":)" + std::to_string(port) + R"(,"range":1})");
        ASSERT_EQ("true", rig.service.post(account, "register")) << i;
        ASSERT_TRUE(rig.service.waitState(account, "registered", std::chrono::seconds(10)))
            << i << " " << rig.service.get(account, "error");
        const auto registers = rig.kamailio.registers();
        ASSERT_FALSE(registers.empty());
        EXPECT_NE(std::string::npos, registers.back().contact.find(":" + std::to_string(port))) << i;
        ASSERT_EQ("true", rig.service.post(account, "deregister")) << i;
        ASSERT_TRUE(rig.service.waitState(account, "unregistered", std::chrono::seconds(10))) << i;
    }
    EXPECT_EQ(0, rig.service.stop());
}
