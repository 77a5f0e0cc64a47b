// A "dtmf" request in an accepted call whose session does or does not carry
// RFC 2833 events, on the engines "pjsip" and "counterpath", over the
// service's pipes with a raw caller behind kamailio. A caller whose SDP lists
// no telephone-event cannot be sent digits: the request answers false with
// the SIP stack's reason, the same on both engines, and nothing reaches the
// caller. A caller whose SDP lists it gets every digit answered true. A
// re-INVITE that removes or adds it changes the answer from then on. A
// caller that holds the call (a re-INVITE with a=sendonly or a=inactive, or
// its audio at 0.0.0.0) is
// sent no digits either: the request answers false saying so, and nothing
// reaches it, also once it resumes.

#include "W4CpRawCaller.h"
#include "W4RtpCapture.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

using namespace CounterPathSip;

namespace {

const std::string NoEvents =
    R"json({"details":"Remote does not support RFC 2833 (PJMEDIA_RTP_EREMNORFC2833)","what":"Failure"})json";
const std::string Held =
    R"json({"details":"the far end holds the call: no audio goes to it until it resumes","what":"Failure"})json";

class DtmfSession : public testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(BothEngines, DtmfSession, testing::Values("pjsip", "counterpath"));

// A session the caller offers: whether it lists telephone-event, and the
// direction of its audio.
struct Session {
    bool events;
    const char* direction;
    bool held() const { return std::string(direction) != "sendrecv"; }
};

// The older form of a hold (RFC 2543): the caller's audio at the address
// 0.0.0.0, with no direction.
const char* const HoldAddress = "hold address";

// The caller's audio at that port.
std::string offer(unsigned port, const Session& session, unsigned version) {
    const bool events = session.events;
    const bool holdAddress = std::string(session.direction) == HoldAddress;
    return "v=0\r\no=raw 1 " + std::to_string(version) + " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 " +
           (holdAddress ? "0.0.0.0" : "127.0.0.1") + "\r\nt=0 0\r\n" + "m=audio " + std::to_string(port) +
           (events ? " RTP/AVP 0 101\r\n" : " RTP/AVP 0\r\n") + "a=rtpmap:0 PCMU/8000\r\n" +
           (events ? "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n" : "") +
           (holdAddress ? std::string() : std::string("a=") + session.direction + "\r\n");
}

} // namespace

TEST_P(DtmfSession, DigitsAreSentExactlyWhenTheSessionCarriesTelephoneEvent) {
    // The device plays a tone, so that RTP flows without a pause: its
    // arrival at a re-INVITE's new port shows that the new session is in
    // force.
    const W4Test::TempDir audio;
    const std::string control = (audio / "audio.sock").string();
    Rig rig({{"W4_AUDIO_CONTROL_SOCKET", control}}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    // The pjsip engine plays through the service's own devices, the
    // counterpath engine through its SIP helper's.
    const std::string devices = GetParam() == "pjsip" ? control : control + ".sip-helper";
    ASSERT_TRUE(W4Test::waitFor([&] { return boost::filesystem::exists(devices); }));
    const std::string list = W4Test::socketCommand(devices, "list");
    ASSERT_EQ(0u, list.rfind("ok ", 0)) << list;
    ASSERT_EQ("ok", W4Test::socketCommand(devices, "source " + list.substr(3, list.find(':') - 3) + " sine:440"));

    // The call's first offer, and each re-INVITE after it.
    const Session events{true, "sendrecv"};
    const Session none{false, "sendrecv"};
    const struct {
        const char* name;
        std::vector<Session> sessions;
    } cases[] = {
        {"no telephone-event", {none}},
        {"telephone-event", {events}},
        {"a re-INVITE removes it and another adds it back", {events, none, events}},
        {"a re-INVITE adds it", {none, events}},
        {"the caller holds the call with sendonly and resumes", {events, {true, "sendonly"}, events}},
        {"the caller holds the call with inactive and resumes", {events, {true, "inactive"}, events}},
        {"the caller holds the call at 0.0.0.0 and resumes", {events, {true, HoldAddress}, events}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One port per session: each session's digits alone, and its RTP.
        std::vector<std::unique_ptr<W4Test::RtpCapture>> captures;
        std::vector<std::string> sent;
        Dialog dialog;
        for (size_t i = 0; i < c.sessions.size(); ++i) {
            SCOPED_TRACE("session " + std::to_string(i));
            captures.emplace_back(new W4Test::RtpCapture());
            W4Test::RtpCapture& capture = *captures.back();
            ASSERT_NE(0u, capture.port());
            const std::string body = offer(capture.port(), c.sessions[i], static_cast<unsigned>(i + 1));
            if (i == 0) {
                rig.offer(dialog, body);
                dialog.call = rig.service.incomingCall(rig.account);
                ASSERT_FALSE(dialog.call.empty());
                ASSERT_EQ("true", rig.service.post(dialog.call, "accept"));
                // This call's: a late 200 of the call before may come again.
                const std::string ok = rig.peer.finalResponse(1, "INVITE", std::chrono::seconds(10), dialog.callId);
                ASSERT_EQ(200, RawPeer::code(ok)) << ok;
                rig.acknowledge(dialog, ok);
                ASSERT_TRUE(rig.service.inState(dialog.call, "accepted"));
            } else {
                rig.peer.send(rig.inDialog(dialog, "INVITE", "Contact: <sip:raw@" + rig.peer.local() +
                                                                 ">\r\nContent-Type: application/sdp\r\n"),
                              body);
                const std::string ok =
                    rig.peer.finalResponse(dialog.cseq, "INVITE", std::chrono::seconds(10), dialog.callId);
                ASSERT_EQ(200, RawPeer::code(ok)) << ok;
                rig.peer.send(rig.inDialog(dialog, "ACK"));
            }
            if (c.sessions[i].held()) {
                // The phone sends no audio in a held session: the session is
                // in force once the RTP of the one before has stopped, and
                // has stayed stopped long enough for the counterpath
                // engine's SIP helper to have told the service of it.
                const W4Test::RtpCapture& before = *captures[i - 1];
                size_t count = before.packets().size();
                EXPECT_TRUE(W4Test::waitFor(
                    [&] {
                        std::this_thread::sleep_for(std::chrono::seconds(1));
                        const size_t now = before.packets().size();
                        const bool stopped = now == count;
                        count = now;
                        return stopped;
                    },
                    std::chrono::seconds(15)))
                    << "RTP goes on in a held session";
                EXPECT_TRUE(capture.packets().empty()) << "RTP in a held session";
            } else {
                ASSERT_TRUE(W4Test::waitFor([&] { return capture.packets().size() >= 25; }, std::chrono::seconds(10)))
                    << "no RTP at the session's port";
            }

            const std::string digits = std::to_string(i) + "#";
            const std::string answer = rig.service.post(dialog.call, "dtmf", "\"" + digits + "\"");
            if (c.sessions[i].held() || !c.sessions[i].events) {
                EXPECT_EQ("false", answer);
                EXPECT_EQ(c.sessions[i].held() ? Held : NoEvents, rig.service.get(dialog.call, "error"));
                sent.push_back("");
            } else {
                EXPECT_EQ("true", answer) << rig.service.get(dialog.call, "error");
                sent.push_back(digits);
            }
            // Every digit answered true reaches the caller before the next
            // session begins; none other does.
            EXPECT_TRUE(W4Test::waitFor([&] { return capture.telephoneEvents() == sent.back(); },
                                        std::chrono::seconds(10)))
                << "sent: " << capture.telephoneEvents() << "\nanswered true: " << sent.back();
            EXPECT_EQ(R"("accepted")", rig.service.get(dialog.call, "state"));
        }
        // A refused request sent nothing late either.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (size_t i = 0; i < captures.size(); ++i)
            EXPECT_EQ(sent[i], captures[i]->telephoneEvents()) << "session " << i;
        EXPECT_EQ("true", rig.service.post(dialog.call, "hangup"));
        ASSERT_TRUE(rig.service.inState(dialog.call, "finished"));
    }
    EXPECT_EQ(0, rig.service.stop());
}
