// An outgoing call of the engine "pjsip" whose INVITE was forked: a raw SIP
// peer of the test's own answers it 200 from two branches. The first answer
// makes the call; the second is ACKed and then ended with a BYE, the ACK
// leaving first.
#include "W4CallServiceFixture.h"
#include "W4RawSipPeer.h"

#include <gtest/gtest.h>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::RawSipPeer;
using W4Test::SipMessage;
using W4Test::SippPeer;
using W4Test::TempDir;

namespace {

// A 200 to the INVITE from the branch with that To tag.
std::string ok(const SipMessage& invite, const RawSipPeer& callee, const std::string& toTag, unsigned rtpPort) {
    std::string via;
    for (std::size_t at = invite.text.find("\r\nVia:"); at != std::string::npos;
         at = invite.text.find("\r\nVia:", at + 2))
        via += invite.text.substr(at + 2, invite.text.find("\r\n", at + 2) - at - 2) + "\n";
    const std::string sdp = "v=0\no=bob 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " +
                            std::to_string(rtpPort) + " RTP/AVP 0\na=rtpmap:0 PCMU/8000\na=sendrecv\n";
    return "SIP/2.0 200 OK\n" + via + "From: " + invite.header("From") + "\nTo: " + invite.header("To") + ";tag=" +
           toTag + "\nCall-ID: " + invite.header("Call-ID") + "\nCSeq: " + invite.header("CSeq") +
           "\nContact: <sip:bob-" + toTag + "@" + callee.address() +
           ">\nContent-Type: application/sdp\nContent-Length: @\n\n" + sdp;
}

} // namespace

TEST(ForkedCall, TheSecondAnswerIsAckedBeforeItsBye) {
    TempDir dir;
    SippPeer registrar(dir.str(), "registrar");
    ASSERT_TRUE(W4Test::startRegistrar(registrar));
    RawSipPeer callee;
    ASSERT_TRUE(callee.bound());
    CallService service;
    const std::string phone = service.phone();
    const std::string account = service.registeredAccount(phone, "alice", registrar.address());
    ASSERT_FALSE(account.empty()) << service.logText();
    const std::string call = FakeEngineService::unquoted(
        service.post(account, "dial", R"({"username":"bob","domain":")" + callee.address() + "\"}"));
    ASSERT_EQ(0u, call.rfind("call-", 0)) << call;

    SipMessage invite;
    ASSERT_TRUE(callee.waitFor(invite, std::chrono::seconds(10),
                               [](const SipMessage& m) { return m.method() == "INVITE"; }));
    ASSERT_TRUE(callee.send(invite.fromPort, ok(invite, callee, "branch-one", callee.port() + 2)));
    SipMessage ack;
    ASSERT_TRUE(callee.waitFor(ack, std::chrono::seconds(10), [](const SipMessage& m) { return m.method() == "ACK"; }));
    ASSERT_TRUE(callee.send(invite.fromPort, ok(invite, callee, "branch-two", callee.port() + 4)));

    // The requests of the second branch, in the order they came.
    std::vector<std::string> second;
    SipMessage message;
    while (second.size() < 2 && callee.receive(message, std::chrono::seconds(5))) {
        if (message.isResponse() || message.parameter("To", "tag") != "branch-two")
            continue;
        second.push_back(message.method());
        if (message.method() == "BYE")
            callee.send(message.fromPort, "SIP/2.0 200 OK\n" + std::string("Via: ") + message.header("Via") +
                                              "\nFrom: " + message.header("From") + "\nTo: " + message.header("To") +
                                              "\nCall-ID: " + message.header("Call-ID") + "\nCSeq: " +
                                              message.header("CSeq") + "\nContent-Length: 0\n\n");
    }
    EXPECT_EQ((std::vector<std::string>{"ACK", "BYE"}), second);
    // The call of the first answer goes on.
    EXPECT_EQ("\"accepted\"", service.get(call, "state"));
    EXPECT_EQ("true", service.post(call, "hangup"));
    EXPECT_EQ(0, service.stop());
}
