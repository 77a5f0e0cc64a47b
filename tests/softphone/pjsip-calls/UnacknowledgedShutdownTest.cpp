// Calls the client accepted whose caller never acknowledges the 200 are
// ended at the service's end like any other: each gets its BYE within the
// shut-down's budget and the service exits with code 0, on either engine,
// whether its input closes or it gets SIGTERM, with one such call or many.
#include "W4CallServiceFixture.h"
#include "W4RawSipPeer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>
#include <string>
#include <tuple>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::RawSipPeer;
using W4Test::SipMessage;

namespace {

// The 200 answer to a request of the peer's (a BYE, an un-REGISTER).
std::string okTo(const SipMessage& request) {
    std::string ok = "SIP/2.0 200 OK\n";
    for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"})
        ok += std::string(name) + ": " + request.header(name) + "\n";
    return ok + "Content-Length: 0\n\n";
}

enum class Trigger { ClosedInput, Term };

class UnacknowledgedShutdown : public ::testing::TestWithParam<std::tuple<std::string, unsigned, Trigger>> {};

} // namespace

TEST_P(UnacknowledgedShutdown, EachAcceptedCallGetsItsByeAndTheServiceEndsCleanly) {
    const std::string engine = std::get<0>(GetParam());
    const unsigned count = std::get<1>(GetParam());
    const Trigger trigger = std::get<2>(GetParam());

    // The peer is the registrar of the accounts and the caller. An account
    // takes one call at a time: each call is to an account of its own.
    RawSipPeer peer;
    ASSERT_TRUE(peer.bound());
    CallService service;
    ASSERT_TRUE(service.started);
    const std::string phone = FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + engine + R"(","version":"1.4090.0"})"));
    const std::string port = std::to_string(peer.port());
    const std::string sdp = "v=0\no=caller 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
                            "m=audio 40000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
    std::set<std::string> answered;
    for (unsigned i = 0; i < count; ++i) {
        const std::string user = "alice" + std::to_string(i);
        const std::string account = service.account(phone, user, "secret", peer.address(), "udp");
        ASSERT_EQ("true", service.post(account, "register"));
        SipMessage reg;
        ASSERT_TRUE(peer.waitFor(reg, std::chrono::seconds(10),
                                 [](const SipMessage& m) { return m.method() == "REGISTER"; }))
            << service.logText();
        std::string ok = "SIP/2.0 200 OK\n";
        for (const char* name : {"Via", "From", "Call-ID", "CSeq"})
            ok += std::string(name) + ": " + reg.header(name) + "\n";
        ok += "To: " + reg.header("To") + ";tag=reg-1\nContact: " + reg.header("Contact") +
              ";expires=3600\nContent-Length: 0\n\n";
        ASSERT_TRUE(peer.send(reg.fromPort, ok));
        ASSERT_TRUE(service.waitState(account, "registered")) << service.logText();
        std::smatch contact;
        const std::string contactText = reg.header("Contact");
        ASSERT_TRUE(std::regex_search(contactText, contact, std::regex(R"(<?(sip:[^@>]*@127\.0\.0\.1:(\d+))[;>]?)")))
            << contactText;
        const std::string uri = contact[1].str();
        const unsigned target = static_cast<unsigned>(std::stoul(contact[2].str()));

        // The call is answered 200 by the client and never acknowledged.
        const std::string tag = "unacked" + std::to_string(i);
        ASSERT_TRUE(peer.send(target, "INVITE " + uri + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + port +
                                          ";branch=z9hG4bK" + tag + ";rport\nMax-Forwards: 70\nFrom: "
                                          "<sip:caller@127.0.0.1:" + port + ">;tag=" + tag + "\nTo: <sip:" + user +
                                          "@127.0.0.1>\nCall-ID: " + tag +
                                          "@127.0.0.1\nCSeq: 1 INVITE\nContact: <sip:caller@127.0.0.1:" + port +
                                          ">\nContent-Type: application/sdp\nContent-Length: @\n\n" + sdp));
        const std::string call = service.incomingCall(account);
        ASSERT_FALSE(call.empty()) << service.logText();
        ASSERT_EQ("true", service.post(call, "accept"));
        SipMessage answer;
        ASSERT_TRUE(peer.waitFor(answer, std::chrono::seconds(10), [&](const SipMessage& m) {
            return m.code() == 200 && m.header("CSeq") == "1 INVITE" && m.header("Call-ID") == tag + "@127.0.0.1";
        })) << service.logText();
        answered.insert(tag + "@127.0.0.1");
    }

    if (trigger == Trigger::ClosedInput)
        service.client.closeInput();
    else
        ::kill(service.client.pid(), SIGTERM);
    // Every request of the end is answered 200: the BYEs and the
    // un-REGISTER.
    std::set<std::string> byes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (byes.size() < answered.size() && std::chrono::steady_clock::now() < deadline) {
        SipMessage m;
        if (!peer.receive(m, std::chrono::milliseconds(200)) || m.isResponse())
            continue;
        if (m.method() == "BYE")
            byes.insert(m.header("Call-ID"));
        if (m.method() != "ACK")
            peer.send(m.fromPort, okTo(m));
    }
    // What still comes (the un-REGISTER) is answered until the service ends.
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        SipMessage m;
        if (peer.receive(m, std::chrono::milliseconds(100)) && !m.isResponse() && m.method() != "ACK")
            peer.send(m.fromPort, okTo(m));
        status = service.client.wait(std::chrono::milliseconds(100));
        if (status != -1)
            break;
    }
    EXPECT_EQ(0, status) << service.logText();
    EXPECT_EQ(answered, byes) << service.logText();
    // Every BYE's answer was taken before pjsua went: nothing was left.
    EXPECT_EQ(std::string::npos, service.logText().find("unanswered at the end")) << service.logText();
}

namespace {

std::string caseName(const ::testing::TestParamInfo<std::tuple<std::string, unsigned, Trigger>>& info) {
    return std::get<0>(info.param) + std::to_string(std::get<1>(info.param)) +
           (std::get<2>(info.param) == Trigger::ClosedInput ? "ClosedInput" : "Term");
}

} // namespace

INSTANTIATE_TEST_SUITE_P(EnginesCountsAndTriggers, UnacknowledgedShutdown,
                         ::testing::Combine(::testing::Values("pjsip", "counterpath"), ::testing::Values(1u, 2u, 3u),
                                            ::testing::Values(Trigger::ClosedInput, Trigger::Term)),
                         caseName);
