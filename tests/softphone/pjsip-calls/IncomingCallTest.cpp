// Incoming calls of the engine "pjsip" over the service's pipes, from a sipp
// UAC: ringing, accepting, declining, the caller's CANCEL, and the account's
// admission rules. The calls come from the registrar's own address: the
// registrar stops once the account has registered, and the UAC takes its
// port.
#include "W4CallServiceFixture.h"
#include "W4Kamailio.h"

#include <gtest/gtest.h>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::SippPeer;
using W4Test::SippRun;
using W4Test::TempDir;

namespace {

struct IncomingRig {
    IncomingRig() : registrar(dir.str(), "registrar") {
        if (!W4Test::startRegistrar(registrar))
            return;
        phone = service.phone();
        account = service.registeredAccount(phone, "alice", registrar.address());
        // The service's own address, from the Contact of its REGISTER.
        std::smatch contact;
        const std::string reg = registrar.firstReceived("REGISTER ");
        if (std::regex_search(reg, contact, std::regex(R"(Contact: <sip:alice@127\.0\.0\.1:(\d+))")))
            servicePort = std::stoul(contact[1]);
        registrarPort = registrar.sipPort();
        registrar.stop();
    }

    // A UAC run towards the service; from the registrar's port unless told.
    SippRun uac(const std::string& scenario, const std::string& user = "alice", bool fromRegistrar = true) {
        SippRun run;
        run.scenario = scenario;
        run.remote = "127.0.0.1:" + std::to_string(servicePort);
        run.values["REQUEST_URI"] = "sip:" + user + "@127.0.0.1:" + std::to_string(servicePort);
        run.values["TO_URI"] = "sip:" + user + "@127.0.0.1";
        run.localPort = fromRegistrar ? registrarPort : 0;
        return run;
    }

    // The call object of the account's next "incomingCall" event, or "".
    std::string incomingCall(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return service.incomingCall(account, timeout);
    }

    bool inState(const std::string& call, const std::string& state) { return service.inState(call, state); }

    TempDir dir;
    SippPeer registrar;
    CallService service;
    std::string phone;
    std::string account;
    unsigned servicePort = 0;
    unsigned registrarPort = 0;
};

} // namespace

TEST(IncomingCall, RingsOnceAndIsAcceptedWithSdp) {
    IncomingRig rig;
    ASSERT_FALSE(rig.account.empty());
    ASSERT_NE(0u, rig.servicePort);
    SippPeer caller(rig.dir.str(), "uac");
    SippRun run = rig.uac("uac-call.xml");
    run.pauseMs = 500;
    ASSERT_TRUE(caller.start(run));

    const std::string call = rig.incomingCall();
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(R"("ringing")", rig.service.get(call, "state"));
    EXPECT_EQ(R"("\"sipp\" <sip:sipp@127.0.0.1>")", rig.service.get(call, "caller"));
    EXPECT_EQ(R"("<sip:alice@127.0.0.1>")", rig.service.get(call, "callee"));
    EXPECT_EQ(R"("incoming")", rig.service.get(call, "direction"));
    // The caller has its 100 and exactly one 180 before the client answers
    // (in sipp's trace a moment after they came).
    EXPECT_TRUE(caller.waitReceived("SIP/2.0 180"));
    EXPECT_EQ(1u, caller.receivedCount("SIP/2.0 100"));
    EXPECT_EQ(1u, caller.receivedCount("SIP/2.0 180"));
    EXPECT_EQ(0u, caller.receivedCount("SIP/2.0 200"));

    EXPECT_EQ("true", rig.service.post(call, "accept"));
    EXPECT_TRUE(rig.inState(call, "accepted"));
    // The caller sends its digits, then BYE.
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_TRUE(rig.inState(call, "finished"));
    EXPECT_EQ(1u, caller.receivedCount("SIP/2.0 180"));
    const std::string answer = caller.firstReceived("SIP/2.0 200");
    EXPECT_NE(std::string::npos, answer.find("m=audio")) << answer;
    EXPECT_NE(std::string::npos, answer.find("RTP/AVP")) << answer;
    // The caller's RFC 2833 digits reached the engine in the confirmed call,
    // which plays them on the call's second tone generator.
    const std::string log = rig.service.logText();
    const std::size_t one = log.find("digit = 49)");
    const std::size_t two = log.find("digit = 50)", one);
    const std::size_t pound = log.find("digit = 35)", two);
    EXPECT_NE(std::string::npos, one);
    EXPECT_NE(std::string::npos, two);
    EXPECT_NE(std::string::npos, pound);
}

TEST(IncomingCall, DeclinedWith603) {
    IncomingRig rig;
    ASSERT_FALSE(rig.account.empty());
    SippPeer caller(rig.dir.str(), "uac");
    SippRun run = rig.uac("uac-expect-reply.xml");
    run.values["REPLY"] = "603";
    ASSERT_TRUE(caller.start(run));
    const std::string call = rig.incomingCall();
    ASSERT_FALSE(call.empty());
    EXPECT_EQ("true", rig.service.post(call, "decline"));
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_EQ(1u, caller.receivedCount("SIP/2.0 603"));
}

TEST(IncomingCall, CallerCancelsAndTheCallIsMissed) {
    IncomingRig rig;
    ASSERT_FALSE(rig.account.empty());
    SippPeer caller(rig.dir.str(), "uac");
    SippRun run = rig.uac("uac-cancel.xml");
    run.pauseMs = 800;
    ASSERT_TRUE(caller.start(run));
    const std::string call = rig.incomingCall();
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_EQ(1u, caller.receivedCount("SIP/2.0 487"));
    EXPECT_TRUE(rig.inState(call, "missed"));
}

TEST(IncomingCall, AdmissionRefusesWithoutTellingTheClient) {
    struct Case {
        const char* name;
        const char* user;
        bool fromRegistrar;
        const char* reply;
    };
    const Case cases[] = {
        {"another callee", "bob", true, "403"},
        {"not from the registrar", "alice", false, "403"},
    };
    IncomingRig rig;
    ASSERT_FALSE(rig.account.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SippPeer caller(rig.dir.str(), std::string("uac-") + c.user + (c.fromRegistrar ? "-reg" : "-direct"));
        SippRun run = rig.uac("uac-expect-reply.xml", c.user, c.fromRegistrar);
        run.values["REPLY"] = c.reply;
        ASSERT_TRUE(caller.start(run));
        EXPECT_EQ(0, caller.wait()) << caller.log();
        EXPECT_EQ("", rig.incomingCall(std::chrono::milliseconds(300)));
    }
}

// An account still registering (its registrar silent) asks the caller to
// try another account, and the client hears nothing of the call.
TEST(IncomingCall, UnregisteredAccountAnswers499) {
    TempDir dir;
    const int silent = W4Test::Detail::boundSocket(SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{silent};
    CallService service;
    const std::string phone = service.phone();
    const std::string account = service.account(
        phone, "alice", "secret", "127.0.0.1:" + std::to_string(W4Test::Detail::portOf(silent)), "udp");
    ASSERT_EQ("true", service.post(account, "register"));
    ASSERT_TRUE(service.waitState(account, "registering"));

    // The service's own port, from the Contact of the REGISTER nobody answers.
    timeval wait{10, 0};
    ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    const ssize_t length = ::recv(silent, buffer, sizeof buffer - 1, 0);
    ASSERT_GT(length, 0);
    const std::string reg(buffer, static_cast<std::size_t>(length));
    std::smatch contact;
    ASSERT_TRUE(std::regex_search(reg, contact, std::regex(R"(Contact: <sip:alice@127\.0\.0\.1:(\d+))"))) << reg;
    const std::string servicePort = contact[1];

    SippPeer caller(dir.str(), "uac");
    SippRun run;
    run.scenario = "uac-expect-reply.xml";
    run.remote = "127.0.0.1:" + servicePort;
    run.values["REQUEST_URI"] = "sip:alice@127.0.0.1:" + servicePort;
    run.values["TO_URI"] = "sip:alice@127.0.0.1";
    run.values["REPLY"] = "499";
    ASSERT_TRUE(caller.start(run));
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_EQ(1u, caller.receivedCount("SIP/2.0 499"));
    EXPECT_EQ("", service.incomingCall(account, std::chrono::milliseconds(300)));
    EXPECT_EQ(R"("registering")", service.get(account, "state"));
    EXPECT_NE(std::string::npos,
              service.logText().find("Incoming call for unregistered account; declined with request to use another account"));
}

TEST(IncomingCall, SecondCallWhileOneRingsIsDeclined) {
    IncomingRig rig;
    ASSERT_FALSE(rig.account.empty());
    // Two calls from one sipp, 100 ms apart, each expecting 603: the second
    // from the admission, the first from the client afterwards.
    SippPeer caller(rig.dir.str(), "uac");
    SippRun run = rig.uac("uac-expect-reply.xml");
    run.values["REPLY"] = "603";
    run.calls = 2;
    run.rate = 10;
    ASSERT_TRUE(caller.start(run));
    const std::string call = rig.incomingCall();
    ASSERT_FALSE(call.empty());
    ASSERT_TRUE(W4Test::waitFor([&] { return caller.receivedCount("SIP/2.0 603") == 1; }));
    EXPECT_EQ("", rig.incomingCall(std::chrono::milliseconds(300)));
    EXPECT_EQ(R"("ringing")", rig.service.get(call, "state"));
    EXPECT_EQ("true", rig.service.post(call, "decline"));
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_EQ(2u, caller.receivedCount("SIP/2.0 603"));
}

TEST(IncomingCall, ThroughKamailioAcceptedAndHungUpByTheCaller) {
    TempDir dir;
    W4Test::Kamailio kamailio(dir / "kamailio", W4Test::Kamailio::Options());
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    CallService service;
    const std::string account = service.registeredAccount(service.phone(), "alice", kamailio.address());
    ASSERT_FALSE(account.empty()) << service.logText();

    // kamailio challenges the INVITE and relays it to alice's contact with
    // its Record-Route; ACK and BYE follow the route.
    SippPeer caller(dir.str(), "uac");
    SippRun run;
    run.scenario = "uac-call.xml";
    run.remote = kamailio.address();
    run.values["REQUEST_URI"] = "sip:alice@" + kamailio.address();
    run.values["TO_URI"] = "sip:alice@" + kamailio.address();
    run.authUser = "sipp";
    run.authPassword = "secret";
    run.pauseMs = 300;
    ASSERT_TRUE(caller.start(run));
    const std::string event = service.waitEvent(R"("name":"incomingCall","objectId":")" + account);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(event, match, std::regex(R"re("data":\["(call-\d+)"\])re"))) << event;
    const std::string call = match[1];
    EXPECT_EQ("true", service.post(call, "accept"));
    EXPECT_EQ(0, caller.wait()) << caller.log() << kamailio.log();
    EXPECT_TRUE(W4Test::waitFor([&] { return service.get(call, "state") == R"("finished")"; }));
    EXPECT_EQ(1u, caller.receivedCount("SIP/2.0 180"));
    EXPECT_NE(std::string::npos, caller.firstReceived("SIP/2.0 200").find("Record-Route:"));
    EXPECT_EQ(0, service.stop());
}
