// A "dtmf" request around the moment a call becomes connected, on the
// engines "pjsip" and "counterpath", over the service's pipes with a raw
// caller behind kamailio. The engines connect a call at different moments
// after its ACK: a request the client sends before it has been told the
// call is "accepted" may be refused, as any action in a state that does not
// allow it, leaving the error as it was; one sent once it has been told is
// sent. Every answer true, and only those, reaches the caller, in order. A
// request with no digits sends nothing, alike on both engines.

#include "W4CpRawCaller.h"
#include "W4RtpCapture.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

using namespace CounterPathSip;

namespace {

// The error of a call whose actions have all succeeded.
const std::string NoError = "null";

class DtmfAnswer : public testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(BothEngines, DtmfAnswer, testing::Values("pjsip", "counterpath"));

// The call's answer to "dtmf" and its error after it.
struct Answer {
    std::string result, error;
};

Answer dtmf(CallService& service, const std::string& call, const std::string& digits) {
    Answer answer;
    answer.result = service.post(call, "dtmf", "\"" + digits + "\"");
    answer.error = service.get(call, "error");
    return answer;
}

} // namespace

TEST_P(DtmfAnswer, ARequestAtTheConnectIsSentOrSaysWhyNot) {
    Rig rig({}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    // Rounds, as the moment the client's request meets the connect varies.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // The caller's audio port, one per call: each call's digits alone.
        const auto capture = std::make_unique<W4Test::RtpCapture>();
        ASSERT_NE(0u, capture->port());
        Dialog dialog;
        rig.offer(dialog, "v=0\r\no=raw 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                              std::to_string(capture->port()) +
                              " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n");
        dialog.call = rig.service.incomingCall(rig.account);
        ASSERT_FALSE(dialog.call.empty());
        ASSERT_EQ("true", rig.service.post(dialog.call, "accept"));
        // This call's: the 200 of the round before may come again, its ACK
        // having come late on a loaded machine.
        const std::string ok = rig.peer.finalResponse(1, "INVITE", std::chrono::seconds(10), dialog.callId);
        ASSERT_EQ(200, RawPeer::code(ok));

        std::string sent;
        // Answered but not acknowledged: "accepting", refused on both
        // engines, the error left as it was.
        const Answer early = dtmf(rig.service, dialog.call, "1");
        EXPECT_EQ("false", early.result);
        EXPECT_EQ(NoError, early.error);
        // At once after the ACK: sent, or refused while the client has not
        // been told.
        rig.acknowledge(dialog, ok);
        const Answer atAck = dtmf(rig.service, dialog.call, "2");
        if (atAck.result == "true") {
            sent += "2";
        } else {
            EXPECT_EQ(NoError, atAck.error) << atAck.result;
        }
        // At once after the client is told "accepted": sent.
        const std::string accepted = R"({"event":{"data":["accepted"],"name":"stateChanged","objectId":")" +
                                     dialog.call + R"("}})";
        EXPECT_EQ(accepted, rig.service.waitEvent(accepted, std::chrono::seconds(20)));
        const Answer told = dtmf(rig.service, dialog.call, "3#");
        EXPECT_EQ("true", told.result) << told.error;
        if (told.result == "true")
            sent += "3#";
        // No digits: nothing to send, nothing sent (the capture below).
        const Answer none = dtmf(rig.service, dialog.call, "");
        EXPECT_EQ("true", none.result) << none.error;
        EXPECT_EQ(NoError, none.error);
        EXPECT_EQ(R"("accepted")", rig.service.get(dialog.call, "state"));

        EXPECT_TRUE(W4Test::waitFor([&] { return capture->telephoneEvents() == sent; }, std::chrono::seconds(20)))
            << "sent: " << capture->telephoneEvents() << "\nanswered true: " << sent;
        EXPECT_EQ("true", rig.service.post(dialog.call, "hangup"));
        ASSERT_TRUE(rig.service.inState(dialog.call, "finished"));
    }
    EXPECT_EQ(0, rig.service.stop());
}
