// An incoming call refused or hung up by the client just after it accepted
// it, so that the refusal meets the engine's answer in every order: before
// or after the caller's ACK, before or after the client has read
// "accepted". Each call ends on the wire (with one BYE once answered) and
// for the client, and frees its place: on both engines.

#include "W4CpRawCaller.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

using namespace CounterPathSip;

class AnswerCrossing : public testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(BothEngines, AnswerCrossing, testing::Values("pjsip", "counterpath"));

TEST_P(AnswerCrossing, ARefusalCrossingTheAnswerEndsTheCallWithOneBye) {
    Rig rig({}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    struct Round {
        const char* action;
        bool ackFirst; // the caller acknowledges the 200 before the client acts
        int delayMs;   // after "accept"
    };
    const Round rounds[] = {
        {"decline", false, 0},  {"decline", false, 250}, {"decline", true, 0},  {"decline", true, 150},
        {"hangup", false, 0},   {"hangup", false, 250},  {"hangup", true, 0},   {"hangup", true, 400},
    };
    for (const Round& round : rounds) {
        const std::string name = std::string(round.action) + (round.ackFirst ? " after" : " before") +
                                 " the ACK, " + std::to_string(round.delayMs) + " ms";
        rig.peer.requests.clear();
        Dialog dialog;
        ASSERT_TRUE(rig.call(dialog, false)) << name;
        ASSERT_EQ("true", rig.service.post(dialog.call, "accept")) << name;
        std::string final;
        if (round.ackFirst) {
            final = rig.peer.finalResponse(1, "INVITE");
            ASSERT_EQ(200, RawPeer::code(final)) << name;
            rig.acknowledge(dialog, final);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(round.delayMs));
        const std::string answer = rig.service.post(dialog.call, round.action);
        if (!round.ackFirst) {
            final = rig.peer.finalResponse(1, "INVITE");
            if (RawPeer::code(final) == 200)
                rig.acknowledge(dialog, final);
        }
        // A client that is told "false" (the call reads "accepting" for
        // "hangup", or already "accepted" for "decline") hangs up once the
        // call reads "accepted".
        if (answer != "true") {
            ASSERT_TRUE(rig.service.inState(dialog.call, "accepted")) << name;
            EXPECT_EQ("true", rig.service.post(dialog.call, "hangup")) << name;
        }
        const int code = RawPeer::code(final);
        EXPECT_TRUE(code == 200 || code == 603) << name << ": " << final;
        // A confirmed dialog is ended with one BYE (one CSeq, whatever its
        // retransmissions): a second would come right after the first,
        // both leaving on the caller's ACK.
        if (code == 200) {
            EXPECT_TRUE(rig.peer.waitRequest("BYE", std::chrono::seconds(8))) << name;
            rig.peer.waitRequest("NOTHING", std::chrono::milliseconds(700));
            std::set<std::string> byes;
            for (const std::string& request : rig.peer.requests)
                if (request.rfind("BYE ", 0) == 0)
                    for (const std::string& cseq : RawPeer::headers(request, "CSeq"))
                        byes.insert(cseq);
            EXPECT_EQ(1u, byes.size()) << name << ": " << testing::PrintToString(byes);
        }
        EXPECT_TRUE(rig.service.inState(dialog.call, "finished"))
            << name << ": " << rig.service.get(dialog.call, "state") << " " << rig.service.get(dialog.call, "error");
    }
    // No call was left behind: the next one is offered, and declined.
    rig.peer.requests.clear();
    Dialog next;
    ASSERT_TRUE(rig.call(next, false));
    EXPECT_EQ("true", rig.service.post(next.call, "decline"));
    EXPECT_EQ(603, RawPeer::code(rig.peer.finalResponse(1, "INVITE")));
    EXPECT_TRUE(rig.service.inState(next.call, "finished")) << rig.service.get(next.call, "state");
    EXPECT_EQ(0, rig.service.stop());
}

// The caller's CANCEL or BYE crosses the client's refusal or hang-up: the
// call ends as it ended on the wire (missed when the CANCEL came first),
// not as a failure.
TEST(CounterPathAnswerCrossing, TheCallersEndCrossingTheClientsEndsTheCall) {
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    struct Round {
        const char* request; // the caller's
        const char* action;  // the client's
        int delayMs;         // after the caller's request
        const char* state;   // the call's end
    };
    // The refused INVITEs last: the peer reads their final answers, and
    // does not acknowledge them.
    const Round rounds[] = {
        {"BYE", "hangup", 0, "finished"},     {"BYE", "hangup", 20, "finished"},
        {"CANCEL", "decline", 0, "finished"}, {"CANCEL", "decline", 20, "finished"},
    };
    for (const Round& round : rounds) {
        const std::string name = std::string(round.request) + " crossing " + round.action + ", " +
                                 std::to_string(round.delayMs) + " ms";
        rig.peer.requests.clear();
        Dialog dialog;
        const bool answered = std::string(round.request) == "BYE";
        ASSERT_TRUE(rig.call(dialog, answered)) << name;
        if (answered)
            rig.peer.send(rig.inDialog(dialog, "BYE"));
        else
            rig.cancel(dialog);
        std::this_thread::sleep_for(std::chrono::milliseconds(round.delayMs));
        const std::string answer = rig.service.post(dialog.call, round.action);
        int code = 0;
        if (!answered) {
            code = RawPeer::code(rig.peer.finalResponse(1, "INVITE", std::chrono::seconds(10), dialog.callId));
            EXPECT_TRUE(code == 487 || code == 603) << name << ": " << code;
        }
        // The caller's CANCEL answered 487 came first: a missed call, which
        // may have ended before the client's refusal.
        const std::string end = code == 487 ? "missed" : round.state;
        if (answer != "true") {
            EXPECT_EQ("missed", end) << name << ": " << answer;
        }
        EXPECT_TRUE(rig.service.inState(dialog.call, end))
            << name << ": " << rig.service.get(dialog.call, "state") << " " << rig.service.get(dialog.call, "error");
    }
    EXPECT_EQ(0, rig.service.stop());
}
