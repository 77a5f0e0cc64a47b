// The SDK's rule that a helper which does not answer is given up, against
// what a healthy helper and a healthy service go through: a nameserver that
// never answers, the service itself held up, a helper that cannot be reaped.
// A helper that is really stuck is still given up.

#include "W4CallServiceFixture.h"
#include "W4Kamailio.h"
#include "W4SilentNameserver.h"

#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::Kamailio;
using W4Test::SippPeer;
using W4Test::SippRun;
using W4Test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

bool alive(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

// The service with a counterpath phone, the SDK's test control, and alice
// registered with kamailio.
struct Rig {
    explicit Rig(std::map<std::string, std::string> environment = {})
        : kamailio(dir / "kamailio", Kamailio::Options()), service(std::string(), withControl(environment)) {
        if (!kamailio.started)
            return;
        phone = FakeEngineService::unquoted(service.post(
            "softphone", "createPhone", R"({"contextId":"c1","engine":"counterpath","version":"1.4090.0"})"));
        const std::string created = account("alice", kamailio.address());
        if (service.post(created, "register") == "true" && service.waitState(created, "registered"))
            alice = created;
    }

    static std::map<std::string, std::string> withControl(std::map<std::string, std::string> environment) {
        environment["W4_CPSDK_CONTROL_SOCKET"] = "../sdk.sock";
        return environment;
    }

    std::string account(const std::string& user, const std::string& domain, const std::string& protocol = "udp") {
        return service.account(phone, user, "secret", domain, protocol);
    }

    pid_t helper() {
        const std::string answer = W4Test::socketCommand((service.dir / "sdk.sock").string(), "helper-pid");
        return answer.rfind("ok ", 0) == 0 ? static_cast<pid_t>(std::stol(answer.substr(3))) : -1;
    }

    // An incoming call to alice from sipp through kamailio, accepted; it
    // lasts a minute unless something ends it. The call's object, or "".
    std::string acceptedCall(SippPeer& caller) {
        SippRun run;
        run.scenario = "uac-call.xml";
        run.remote = kamailio.address();
        run.values["REQUEST_URI"] = "sip:alice@" + kamailio.address();
        run.values["TO_URI"] = "sip:alice@" + kamailio.address();
        run.authUser = "sipp";
        run.authPassword = "secret";
        run.pauseMs = 60000;
        run.timeoutSeconds = 120;
        if (!caller.start(run))
            return "";
        const std::string call = service.incomingCall(alice);
        if (call.empty()) {
            ADD_FAILURE() << "no incoming call";
            return "";
        }
        const std::string accepted = service.post(call, "accept");
        if (accepted != "true") {
            ADD_FAILURE() << "accept answered " << accepted;
            return "";
        }
        if (!service.inState(call, "accepted")) {
            ADD_FAILURE() << "the call is " << service.get(call, "state");
            return "";
        }
        return call;
    }

    // The helper's SIP port, from the Contact of alice's last REGISTER.
    unsigned helperSipPort() {
        const auto registers = kamailio.registers();
        std::smatch port;
        if (registers.empty() || !std::regex_search(registers.back().contact, port, std::regex(R"(:(\d+))")))
            return 0;
        return static_cast<unsigned>(std::stoul(port[1]));
    }

    // Whether the account was reported unregistered; the events are kept.
    bool unregistered(const std::string& account) {
        service.get("softphone", "version"); // after every event raised before
        const std::string event = R"({"event":{"data":["unregistered"],"name":"stateChanged","objectId":")" +
                                  account + R"("}})";
        for (const std::string& e : service.events)
            if (e == event)
                return true;
        return false;
    }

    TempDir dir;
    Kamailio kamailio;
    CallService service;
    std::string phone;
    std::string alice;
};

// Watches for `seconds`: the helper keeps its pid, alice stays registered,
// the call stays accepted and the service answers every question within 2 s.
void expectUntouched(Rig& rig, pid_t helper, const std::string& call, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::chrono::milliseconds slowest{0};
    while (Clock::now() < end) {
        const auto asked = Clock::now();
        const std::string version = rig.service.get("softphone", "version");
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked));
        ASSERT_EQ(R"("1.4090.0")", version);
        ASSERT_LT(slowest.count(), 2000) << "the service stopped answering";
        ASSERT_EQ(helper, rig.helper()) << "the helper was replaced";
        ASSERT_TRUE(alive(helper));
        ASSERT_EQ(R"("accepted")", rig.service.get(call, "state"));
        ASSERT_FALSE(rig.unregistered(rig.alice)) << rig.service.get(rig.alice, "error");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// SIP OPTIONS to the helper's port, each a request of its own that pjsua
// answers and logs.
void sendOptions(unsigned port, int count) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    for (int i = 0; i < count; ++i) {
        const std::string branch = "z9hG4bK-w4options-" + std::to_string(i);
        const std::string request = "OPTIONS sip:alice@127.0.0.1:" + std::to_string(port) +
                                    " SIP/2.0\r\n"
                                    "Via: SIP/2.0/UDP 127.0.0.1:9;branch=" + branch + ";rport\r\n"
                                    "From: <sip:probe@127.0.0.1>;tag=" + std::to_string(i) + "\r\n"
                                    "To: <sip:alice@127.0.0.1>\r\n"
                                    "Call-ID: w4options-" + std::to_string(i) + "@127.0.0.1\r\n"
                                    "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
}

} // namespace

class CounterPathHelperLivenessOver : public ::testing::TestWithParam<std::string> {};

// With alice registered and a call up, a second account whose registrar's
// name a silent nameserver never resolves is enabled, over each transport
// (over TCP and TLS the account's Contact is built from the connection too):
// for 15 s the helper keeps its pid, alice her registration and the call its
// state, and the service answers within 2 s throughout.
TEST_P(CounterPathHelperLivenessOver, ASilentNameserverHoldsUpNoOtherAccountOrCall) {
    if (!std::getenv(W4Test::SilentWorldVariable)) {
        TempDir dir;
        EXPECT_TRUE(W4Test::passesInSilentWorld(dir));
        return;
    }
    W4Test::SilentNameserver nameserver;
    ASSERT_TRUE(nameserver.bound);
    Rig rig(std::map<std::string, std::string>{{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1,registrar.test"}});
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.alice.empty());
    SippPeer caller(rig.dir.str(), "uac");
    const std::string call = rig.acceptedCall(caller);
    ASSERT_FALSE(call.empty()) << caller.log();
    const pid_t helper = rig.helper();
    ASSERT_TRUE(alive(helper));
    nameserver.queries();

    const std::string bob = rig.account("bob", "registrar.test", GetParam());
    ASSERT_NE("null", bob);
    ASSERT_EQ("true", rig.service.post(bob, "register"));
    expectUntouched(rig, helper, call, 15);
    EXPECT_GT(nameserver.queries(), 0) << "the registrar's name was never looked up";
    EXPECT_EQ("true", rig.service.post(call, "hangup"));
    caller.stop();
    // The lookup still under way holds up the service's end no longer than
    // the SDK lets its helper take to quit.
    const auto closed = Clock::now();
    EXPECT_EQ(0, rig.service.stop());
    EXPECT_LT(Clock::now() - closed, std::chrono::seconds(12));
    EXPECT_FALSE(alive(helper));
}

INSTANTIATE_TEST_SUITE_P(CounterPathSip, CounterPathHelperLivenessOver, ::testing::Values("udp", "tcp", "tls"));

// The service is held up (SIGSTOP) for 6 s with a call up, while a ping of
// its SDK waits and the helper has much to report: the helper answered while
// the service was stopped, and after SIGCONT the call and the helper are
// still there.
TEST(CounterPathHelperLiveness, AServiceHeldUpKeepsItsHelperAndCall) {
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.alice.empty());
    SippPeer caller(rig.dir.str(), "uac");
    const std::string call = rig.acceptedCall(caller);
    ASSERT_FALSE(call.empty()) << caller.log();
    const pid_t helper = rig.helper();
    const pid_t service = rig.service.client.pid();
    ASSERT_TRUE(alive(helper));
    const unsigned port = rig.helperSipPort();
    ASSERT_NE(0u, port);

    // A ping goes out while the helper is stopped for a moment (well within
    // the SDK's bound) and requests pile up for it; then the service stops
    // and the helper goes on: it answers the requests, logging each, and the
    // ping, while nothing reads what it sends.
    struct Continue {
        pid_t a, b;
        ~Continue() {
            ::kill(a, SIGCONT);
            ::kill(b, SIGCONT);
        }
    } resume{helper, service};
    ASSERT_EQ(0, ::kill(helper, SIGSTOP));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sendOptions(port, 150);
    ASSERT_EQ(0, ::kill(service, SIGSTOP));
    ASSERT_EQ(0, ::kill(helper, SIGCONT));
    std::this_thread::sleep_for(std::chrono::seconds(6));
    ASSERT_EQ(0, ::kill(service, SIGCONT));

    expectUntouched(rig, helper, call, 8);
    EXPECT_EQ("true", rig.service.post(call, "hangup"));
    caller.stop();
    EXPECT_EQ(0, rig.service.stop());
}

// A helper that really stops (SIGSTOP) with a call up is still given up: the
// call ends, alice is reported unregistered, and the helper is gone.
TEST(CounterPathHelperLiveness, AStoppedHelperIsStillGivenUp) {
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.alice.empty());
    SippPeer caller(rig.dir.str(), "uac");
    const std::string call = rig.acceptedCall(caller);
    ASSERT_FALSE(call.empty()) << caller.log();
    const pid_t helper = rig.helper();
    ASSERT_TRUE(alive(helper));
    struct Killer {
        pid_t pid;
        ~Killer() { ::kill(pid, SIGKILL); }
    } killer{helper};

    ASSERT_EQ(0, ::kill(helper, SIGSTOP));
    EXPECT_TRUE(rig.service.waitState(rig.alice, "unregistered", std::chrono::seconds(15)));
    EXPECT_EQ(R"({"details":"SIP helper ended","what":"Registration is failed"})", rig.service.get(rig.alice, "error"));
    EXPECT_NE(R"("accepted")", rig.service.get(call, "state"));
    EXPECT_TRUE(W4Test::waitUntil([&] { return !alive(helper); }, std::chrono::seconds(5)));
    caller.stop();
    EXPECT_EQ(0, rig.service.stop());
}

// A killed helper that does not end (here: traced by the test, which does
// not let it be reaped) holds nothing up: its account is reported
// unregistered, the next account starts a new helper, and the service ends
// in time.
TEST(CounterPathHelperLiveness, AKilledHelperThatDoesNotEndHoldsNothingUp) {
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.alice.empty());
    const pid_t helper = rig.helper();
    ASSERT_TRUE(alive(helper));
    ASSERT_EQ(0, ::ptrace(PTRACE_SEIZE, helper, nullptr, nullptr)) << std::strerror(errno);
    // The traced helper's end reaches the service only once this thread has
    // waited for it.
    struct Release {
        pid_t pid;
        ~Release() {
            ::kill(pid, SIGKILL);
            for (int i = 0; i < 500 && ::waitpid(pid, nullptr, __WALL | WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } release{helper};

    ASSERT_EQ(0, ::kill(helper, SIGSTOP));
    EXPECT_TRUE(rig.service.waitState(rig.alice, "unregistered", std::chrono::seconds(15)));
    EXPECT_EQ(R"({"details":"SIP helper ended","what":"Registration is failed"})", rig.service.get(rig.alice, "error"));

    const std::string bob = rig.account("bob", rig.kamailio.address());
    EXPECT_EQ("true", rig.service.post(bob, "register"));
    EXPECT_TRUE(rig.service.waitState(bob, "registered", std::chrono::seconds(10))) << rig.service.get(bob, "error");
    const pid_t next = rig.helper();
    EXPECT_TRUE(alive(next));
    EXPECT_NE(helper, next);

    const auto closed = Clock::now();
    EXPECT_EQ(0, rig.service.stop());
    EXPECT_LT(Clock::now() - closed, std::chrono::seconds(15));
}
