// Requests of a remote peer that would set up or change something by
// themselves, against the "counterpath" engine's SIP helper over the
// service's pipes: a raw SIP peer of the test's own calls or notifies the
// account through kamailio, and the client answers.


#include "W4CpRawCaller.h"
#include "W4RtpCapture.h"

#include <gtest/gtest.h>

using namespace CounterPathSip;

// A REFER inside an answered call, and an INVITE that would replace it, are
// refused with a final answer that is not 2xx; the call goes on, no other
// call starts, and it ends with a BYE as usual.
TEST(CounterPathRemoteRequests, TransferAndReplacementAreRefused) {
    struct Case {
        std::string name;
        bool refer; // else an INVITE with Replaces
    };
    for (const Case& c : {Case{"REFER", true}, Case{"Replaces", false}}) {
        Rig rig;
        ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
        ASSERT_FALSE(rig.account.empty()) << c.name;
        Dialog dialog;
        ASSERT_TRUE(rig.call(dialog)) << c.name;

        std::string answer;
        if (c.refer) {
            rig.peer.send(rig.inDialog(dialog, "REFER",
                                       "Refer-To: <sip:carol@127.0.0.1:9>\r\nReferred-By: <sip:raw@127.0.0.1>\r\n"));
            answer = rig.peer.finalResponse(dialog.cseq, "REFER");
        } else {
            const std::string replaces = "Replaces: " + dialog.callId + ";to-tag=" + dialog.toTag +
                                         ";from-tag=" + dialog.fromTag + "\r\n";
            const std::string callId = "replacing-" + dialog.callId;
            rig.peer.send(rig.invite(callId, "rep", "z9hG4bK-replacing", replaces), rig.sdp());
            answer = rig.peer.finalResponse(1, "INVITE");
            if (!answer.empty() && RawPeer::code(answer) >= 300)
                rig.peer.send("ACK sip:alice@" + rig.kamailio.address() + " SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP " + rig.peer.local() + ";branch=z9hG4bK-replacing;rport\r\n"
                              "Max-Forwards: 70\r\nFrom: <sip:raw@127.0.0.1>;tag=rep\r\n" +
                              "To: " + RawPeer::headers(answer, "To").at(0) + "\r\nCall-ID: " + callId +
                              "\r\nCSeq: 1 ACK\r\n");
        }
        ASSERT_FALSE(answer.empty()) << c.name;
        EXPECT_GE(RawPeer::code(answer), 300) << c.name << "\n" << answer;

        // The call goes on, untouched, and nothing else was set up.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(R"("accepted")", rig.service.get(dialog.call, "state")) << c.name;
        EXPECT_EQ("<no event>", rig.service.waitEvent("\"incomingCall\"", std::chrono::milliseconds(100))) << c.name;
        for (const std::string& request : rig.peer.requests)
            EXPECT_NE(0u, request.rfind("BYE ", 0)) << c.name << ": the call was ended\n" << request;
        EXPECT_EQ(std::string::npos, rig.kamailio.log().find("carol")) << c.name;

        rig.peer.send(rig.inDialog(dialog, "BYE"));
        EXPECT_EQ(200, RawPeer::code(rig.peer.finalResponse(dialog.cseq, "BYE"))) << c.name;
        EXPECT_TRUE(rig.service.inState(dialog.call, "finished")) << c.name;
    }
}

// A NOTIFY outside any dialog, which no subscription of the helper awaits,
// is answered 481 rather than taken: neither a message-summary nobody
// subscribed to nor a transfer report of a transfer nobody made.
TEST(CounterPathRemoteRequests, NotifyOutsideADialogIsRefused) {
    struct Case {
        std::string event, subscriptionState, contentType, body;
    };
    const std::vector<Case> cases = {
        {"message-summary", "active", "application/simple-message-summary",
         "Messages-Waiting: yes\r\nVoice-Message: 2/0 (0/0)\r\n"},
        {"refer", "terminated;reason=noresource", "message/sipfrag", "SIP/2.0 200 OK\r\n"},
    };
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    for (const Case& c : cases) {
        const std::string callId = "notify-" + c.event + "-" + std::to_string(::getpid()) + "@127.0.0.1";
        rig.peer.send("NOTIFY sip:alice@" + rig.kamailio.address() + " SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP " + rig.peer.local() + ";branch=z9hG4bK-notify-" + c.event + ";rport\r\n"
                      "Max-Forwards: 70\r\n"
                      "From: <sip:raw@127.0.0.1>;tag=notify-" + c.event + "\r\n"
                      "To: <sip:alice@" + rig.kamailio.address() + ">\r\n"
                      "Call-ID: " + callId + "\r\n"
                      "CSeq: 1 NOTIFY\r\n"
                      "Contact: <sip:raw@" + rig.peer.local() + ">\r\n"
                      "Event: " + c.event + "\r\n"
                      "Subscription-State: " + c.subscriptionState + "\r\n"
                      "Content-Type: " + c.contentType + "\r\n",
                      c.body);
        const std::string answer = rig.peer.finalResponse(1, "NOTIFY");
        ASSERT_FALSE(answer.empty()) << c.event;
        EXPECT_EQ(481, RawPeer::code(answer)) << c.event << "\n" << answer;
        EXPECT_EQ("<no event>", rig.service.waitEvent("\"incomingCall\"", std::chrono::milliseconds(100))) << c.event;
    }
}

// Tones go only into an answered call, as with the SDK's in-process back end.
TEST(CounterPathRemoteRequests, DtmfNeedsAnAnsweredCall) {
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    Dialog dialog;
    // The caller takes RFC 2833 events (DtmfSessionTest.cpp has one that does not).
    std::string body = rig.sdp();
    body.replace(body.find("RTP/AVP 0"), 9, "RTP/AVP 0 101");
    rig.offer(dialog, body + "a=rtpmap:101 telephone-event/8000\r\n");
    dialog.call = rig.service.incomingCall(rig.account);
    ASSERT_FALSE(dialog.call.empty());
    EXPECT_TRUE(rig.service.inState(dialog.call, "ringing"));
    EXPECT_EQ("false", rig.service.post(dialog.call, "dtmf", R"("1")"));
    ASSERT_EQ("true", rig.service.post(dialog.call, "accept"));
    const std::string ok = rig.peer.finalResponse(1, "INVITE");
    ASSERT_EQ(200, RawPeer::code(ok));
    dialog.toHeader = RawPeer::headers(ok, "To").at(0);
    dialog.fromHeader = RawPeer::headers(ok, "From").at(0);
    dialog.contact = uriOf(RawPeer::headers(ok, "Contact").at(0));
    dialog.routes = RawPeer::headers(ok, "Record-Route");
    rig.peer.send(rig.inDialog(dialog, "ACK"));
    ASSERT_TRUE(rig.service.inState(dialog.call, "accepted"));
    EXPECT_EQ("true", rig.service.post(dialog.call, "dtmf", R"("1")"));
    rig.peer.send(rig.inDialog(dialog, "BYE"));
    EXPECT_EQ(200, RawPeer::code(rig.peer.finalResponse(dialog.cseq, "BYE")));
}

// A re-INVITE inside the answered call that moves the media to an address
// the call's media cannot use (IPv6, an IPv6 literal under the IPv4 type, or
// a name, the call's media being IPv4) is refused, and RTP goes on to the
// old address with the call up; a re-INVITE to another IPv4 port still moves
// the media there. An offerless re-INVITE whose ACK answers with such an
// address cannot be refused: the call ends with an error naming the cause.
TEST(CounterPathRemoteRequests, AReInviteToAnAddressTheMediaCannotUseIsRefused) {
    // The helper's default device plays a tone, so that RTP flows without a
    // pause.
    const W4Test::TempDir audio;
    const std::string control = (audio / "audio.sock").string();
    Rig rig({{"W4_AUDIO_CONTROL_SOCKET", control}});
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    const std::string helperControl = control + ".sip-helper";
    ASSERT_TRUE(W4Test::waitFor([&] { return boost::filesystem::exists(helperControl); }));
    const std::string list = W4Test::socketCommand(helperControl, "list");
    ASSERT_EQ(0u, list.rfind("ok ", 0)) << list;
    ASSERT_EQ("ok", W4Test::socketCommand(helperControl, "source " + list.substr(3, list.find(':') - 3) + " sine:440"));
    W4Test::RtpCapture before;
    W4Test::RtpCapture after;
    ASSERT_TRUE(before.port() && after.port());
    Dialog dialog;
    ASSERT_TRUE(rig.call(dialog, true, before.port()));
    ASSERT_TRUE(W4Test::waitFor([&] { return before.packets().size() >= 10; }, std::chrono::seconds(10)))
        << "no RTP at first";

    // How the helper takes the SDP: refuses the re-INVITE, moves the media,
    // or (an answer in the ACK, which cannot be refused) ends the call with
    // an error that names the cause.
    enum Outcome { Refused, Moves, Ends };
    const struct {
        const char* name;
        std::string connection;
        bool offerless;
        Outcome outcome;
    } cases[] = {
        {"IPv6 loopback", "c=IN IP6 ::1", false, Refused},
        {"an IPv6 literal under the IPv4 type", "c=IN IP4 ::1", false, Refused},
        {"a host name", "c=IN IP4 localhost", false, Refused},
        {"another IPv4 port", "c=IN IP4 127.0.0.1", false, Moves},
        {"IPv6 loopback in the ACK of an offerless re-INVITE", "c=IN IP6 ::1", true, Ends},
    };
    unsigned version = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = rig.sdp(after.port(), c.connection, ++version);
        const std::string contact = "Contact: <sip:raw@" + rig.peer.local() + ">\r\n";
        if (c.offerless)
            rig.peer.send(rig.inDialog(dialog, "INVITE", contact));
        else
            rig.peer.send(rig.inDialog(dialog, "INVITE", contact + "Content-Type: application/sdp\r\n"), body);
        const std::string answer = rig.peer.finalResponse(dialog.cseq, "INVITE");
        ASSERT_FALSE(answer.empty());
        std::string ack = rig.inDialog(dialog, "ACK");
        if (RawPeer::code(answer) >= 300) // in the INVITE's transaction
            ack.replace(ack.find("z9hG4bK-ACK"), 11, "z9hG4bK-INVITE");
        if (c.offerless)
            rig.peer.send(ack + "Content-Type: application/sdp\r\n", body);
        else
            rig.peer.send(ack);
        if (c.outcome == Moves) {
            EXPECT_EQ(200, RawPeer::code(answer)) << answer;
            const std::size_t moved = after.packets().size();
            EXPECT_TRUE(W4Test::waitFor([&] { return after.packets().size() >= moved + 20; }, std::chrono::seconds(5)))
                << "RTP did not move";
        } else if (c.outcome == Refused) {
            EXPECT_GE(RawPeer::code(answer), 300) << answer;
            const std::size_t sent = before.packets().size();
            EXPECT_TRUE(W4Test::waitFor([&] { return before.packets().size() >= sent + 20; }, std::chrono::seconds(5)))
                << "RTP stopped";
            EXPECT_EQ(R"("accepted")", rig.service.get(dialog.call, "state"));
        } else {
            // The helper ends the call with a BYE, which the peer answers.
            EXPECT_EQ(200, RawPeer::code(answer)) << answer;
            EXPECT_TRUE(W4Test::waitFor([&] { return rig.service.get(dialog.call, "state") == R"("finished")"; },
                                        std::chrono::seconds(10)))
                << rig.service.get(dialog.call, "state");
            const std::string error = rig.service.get(dialog.call, "error");
            EXPECT_NE(std::string::npos, error.find("IPv6")) << error;
        }
    }
}

// An initial INVITE whose offer names an address the call's media cannot
// use is refused 488 before it rings, as on the pjsip engine: the client
// hears nothing of it.
TEST(CounterPathRemoteRequests, AnInitialOfferTheMediaCannotUseIsRefusedBeforeItRings) {
    const char* const connections[] = {"c=IN IP6 ::1", "c=IN IP4 ::1", "c=IN IP4 localhost"};
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    unsigned cseq = 0;
    for (const char* connection : connections) {
        SCOPED_TRACE(connection);
        ++cseq;
        const std::string callId = "unusable-" + std::to_string(cseq) + "-" + std::to_string(::getpid()) + "@127.0.0.1";
        std::string request = rig.invite(callId, "unusable", "z9hG4bK-unusable" + std::to_string(cseq));
        const std::string one = "CSeq: 1 INVITE";
        request.replace(request.find(one), one.size(), "CSeq: " + std::to_string(cseq) + " INVITE");
        rig.peer.send(request, rig.sdp(0, connection));
        const std::string answer = rig.peer.finalResponse(cseq, "INVITE");
        EXPECT_EQ(488, RawPeer::code(answer)) << answer;
        EXPECT_EQ("", rig.service.incomingCall(rig.account, std::chrono::milliseconds(300)));
    }
}
