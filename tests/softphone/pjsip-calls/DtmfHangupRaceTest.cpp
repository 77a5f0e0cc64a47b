// Digits the client sends while the caller hangs up, against the engine
// "pjsip" over the service's pipes: a raw SIP peer of the test's own is the
// account's registrar and calls it, and sends its BYE together with the ACK
// while a stream of the client's digits spans the call's acceptance.
// However the hang-up and the digits meet, no tone generator outlives the
// call: the bridge empties and the idle phone's clock stops. (The engine
// object's test, pjsip_dtmf_race_test, meets the race far more often.)
#include "W4CallServiceFixture.h"
#include "W4RawSipPeer.h"

#include <thread>

#include <gtest/gtest.h>

#include <dirent.h>

using W4Test::CallService;
using W4Test::RawSipPeer;
using W4Test::SipMessage;

namespace {

// The number of the process's threads. The bridge's clock, while it runs,
// adds two: the port's clock and the sound device's stream; an idle bridge
// stops both.
int threadsOf(pid_t pid) {
    int n = 0;
    if (DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (const dirent* entry = ::readdir(tasks))
            n += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(tasks);
    }
    return n;
}

} // namespace

TEST(DtmfHangupRace, NoToneGeneratorOutlivesItsCall) {
    CallService service;
    RawSipPeer peer;
    ASSERT_TRUE(peer.bound());
    const std::string phone = service.phone();
    const std::string account = service.account(phone, "alice", "secret", peer.address(), "udp");
    ASSERT_EQ("true", service.post(account, "register"));
    SipMessage reg;
    ASSERT_TRUE(peer.waitFor(reg, std::chrono::seconds(10), [](const SipMessage& m) { return m.method() == "REGISTER"; }));
    std::string ok = "SIP/2.0 200 OK\n";
    for (const char* name : {"Via", "From", "Call-ID", "CSeq"})
        ok += std::string(name) + ": " + reg.header(name) + "\n";
    ok += "To: " + reg.header("To") + ";tag=reg-1\nContact: " + reg.header("Contact") +
          ";expires=3600\nContent-Length: 0\n\n";
    ASSERT_TRUE(peer.send(reg.fromPort, ok));
    ASSERT_TRUE(service.waitState(account, "registered"));
    // The idle phone's threads, its clock stopped.
    const pid_t pid = service.client.pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int idle = threadsOf(pid);
    std::smatch contact;
    const std::string contactText = reg.header("Contact");
    ASSERT_TRUE(std::regex_search(contactText, contact, std::regex(R"(@127\.0\.0\.1:(\d+))")));
    const std::string servicePort = contact[1];
    const std::string port = std::to_string(peer.port());
    const std::string uri = "sip:alice@127.0.0.1:" + servicePort;
    const unsigned target = std::stoul(servicePort);

    const int rounds = 20;
    const int digits = 100;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const std::string tag = "race" + std::to_string(round);
        const std::string callId = tag + "@127.0.0.1";
        const std::string from = "From: <sip:caller@127.0.0.1:" + port + ">;tag=" + tag + "\n";
        const std::string sdp = "v=0\no=caller 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
                                "m=audio " + std::to_string(40000 + 2 * round) +
                                " RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n"
                                "a=fmtp:101 0-15\n";
        ASSERT_TRUE(peer.send(target, "INVITE " + uri + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + port +
                                          ";branch=z9hG4bK" + tag + "i;rport\nMax-Forwards: 70\n" + from +
                                          "To: <sip:alice@127.0.0.1>\nCall-ID: " + callId +
                                          "\nCSeq: 1 INVITE\nContact: <sip:caller@127.0.0.1:" + port +
                                          ">\nContent-Type: application/sdp\nContent-Length: @\n\n" + sdp));
        const std::string call = service.incomingCall(account);
        ASSERT_EQ(0u, call.rfind("call-", 0));

        EXPECT_EQ("true", service.post(call, "accept"));
        SipMessage answer;
        ASSERT_TRUE(peer.waitFor(answer, std::chrono::seconds(10), [](const SipMessage& m) {
            return m.code() >= 200 && m.header("CSeq") == "1 INVITE";
        }));
        ASSERT_EQ(200, answer.code());
        // The caller's ACK and BYE at once, and a stream of digits from the
        // client that spans the moment the call is accepted: those before it
        // are refused, the first after it meets the hang-up.
        const std::string to = "To: " + answer.header("To") + "\n";
        peer.send(target, "ACK " + uri + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK" + tag +
                              "a;rport\nMax-Forwards: 70\n" + from + to + "Call-ID: " + callId +
                              "\nCSeq: 1 ACK\nContent-Length: 0\n\n");
        peer.send(target, "BYE " + uri + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK" + tag +
                              "b;rport\nMax-Forwards: 70\n" + from + to + "Call-ID: " + callId +
                              "\nCSeq: 2 BYE\nContent-Length: 0\n\n");
        for (int d = 0; d < digits; ++d)
            service.client.send(W4Test::request("d" + tag + "-" + std::to_string(d), call, "dtmf", "post", R"("5")"));
        for (int d = 0; d < digits; ++d)
            EXPECT_NE("<no answer>", service.answer("d" + tag + "-" + std::to_string(d)));
        EXPECT_EQ(200, peer.finalAnswer("2 BYE", std::chrono::seconds(10)));
        EXPECT_TRUE(service.waitState(call, "finished"));

        // The bridge is empty again: its clock stops within about a second.
        EXPECT_TRUE(W4Test::waitUntil([&] { return threadsOf(pid) <= idle; }, std::chrono::seconds(3)))
            << threadsOf(pid) << " threads, " << idle << " when idle";
        if (HasFailure())
            break;
    }
    EXPECT_EQ(0, service.stop());
}
