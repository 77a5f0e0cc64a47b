// Only the registrar can ring the phone, on either engine: an INVITE from
// any other address is answered 403 before any provisional answer, call or
// media socket, and the client never hears of it; a flood of them leaves
// the registrar's calls ringing.
#include "W4AdmissionRig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Admission::RawSender;
using W4Test::CallService;
using Admission::Rig;
using W4Test::SippPeer;
using W4Test::SippRun;

namespace {

class Stranger : public testing::TestWithParam<std::string> {};

// The registrar's call, declined by the client once it rings: true when it
// rang and the caller had the 603.
bool registrarCallRings(Rig& rig, const std::string& name) {
    SippPeer caller(rig.dir.str(), name);
    SippRun run = rig.uac("uac-expect-reply.xml");
    run.values["REPLY"] = "603";
    if (!caller.start(run))
        return false;
    const std::string call = rig.incomingCall(std::chrono::seconds(15));
    EXPECT_FALSE(call.empty()) << name;
    if (call.empty())
        return false;
    EXPECT_NE(std::string::npos, rig.service.get(call, "caller").find("sipp")) << name;
    EXPECT_EQ("true", rig.service.post(call, "decline")) << name;
    const int result = caller.wait();
    EXPECT_EQ(0, result) << caller.log();
    return result == 0;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Engines, Stranger, testing::Values("pjsip", "counterpath"), Admission::engineName);

// Strangers (loopback, another port than the registrar's) flood the
// service with INVITEs, as fast as it answers them, while the registrar's
// calls are placed: each stranger hears 403 and nothing else, and the
// registrar's calls all ring. The INVITEs go in bursts that the service's
// socket buffer holds several times over (the kernel's default, some 200
// KiB), each sent once the last is answered, so that none is dropped for
// want of room on a loaded machine: one left unanswered is the service's
// fault, whatever the load, and the wait for it is bounded generously.
TEST_P(Stranger, FloodGetsOnly403AndTheRegistrarsCallsRing) {
    constexpr unsigned Burst = 16;
    constexpr unsigned AtLeast = 1500;
    const auto AnswerBound = std::chrono::seconds(20);
    Rig rig(GetParam());
    ASSERT_TRUE(rig.ready()) << rig.service.ready;
    RawSender stranger;
    ASSERT_NE(0u, stranger.port());

    std::atomic<bool> calling{true};
    std::atomic<bool> stop{false};
    std::atomic<unsigned> sent{0};
    std::string unanswered;
    std::thread flood([&] {
        const std::string body = Admission::offer(40000);
        while (!stop && (calling || sent < AtLeast)) {
            std::vector<std::string> burst;
            for (unsigned i = 0; i < Burst; ++i) {
                burst.push_back("flood" + std::to_string(sent));
                stranger.send(rig.servicePort, stranger.invite(rig.servicePort, burst.back(), body));
                ++sent;
            }
            const auto answered = [&] {
                for (const std::string& id : burst)
                    if (stranger.responseTo(id).empty()) {
                        unanswered = id;
                        return false;
                    }
                return true;
            };
            if (!W4Test::waitFor([&] { return stop || answered(); }, AnswerBound) || stop)
                return;
            unanswered.clear();
        }
    });
    struct Join {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Join() {
            flag = true;
            if (thread.joinable())
                thread.join();
        }
    } join{stop, flood};

    // The flood is under way before the first call.
    ASSERT_TRUE(W4Test::waitFor([&] { return sent > 100; }, std::chrono::seconds(5)));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(registrarCallRings(rig, "uac" + std::to_string(i))) << "registrar call " << i;
    calling = false;
    flood.join();

    // Every stranger was answered once, and with nothing but 403.
    const unsigned total = sent;
    EXPECT_EQ("", unanswered) << "no answer within " << AnswerBound.count() << " s; " << total << " INVITEs sent";
    const std::map<int, unsigned> codes = stranger.codes();
    EXPECT_EQ(total, codes.count(403) ? codes.at(403) : 0u);
    for (const auto& entry : codes)
        EXPECT_EQ(403, entry.first) << entry.second << " answers " << entry.first;
    EXPECT_EQ("", rig.incomingCall(std::chrono::milliseconds(500)));
    // The registrar still rings the phone after the flood.
    EXPECT_TRUE(registrarCallRings(rig, "uac-after"));
}

// One stranger's INVITE while the registrar's call rings: 403 at once, and
// the ringing call goes on and is accepted.
TEST_P(Stranger, IsRefusedWhileTheRegistrarsCallRings) {
    Rig rig(GetParam());
    ASSERT_TRUE(rig.ready()) << rig.service.ready;
    SippPeer caller(rig.dir.str(), "uac");
    SippRun run = rig.uac("uac-call.xml");
    run.pauseMs = 300;
    ASSERT_TRUE(caller.start(run));
    const std::string call = rig.incomingCall();
    ASSERT_FALSE(call.empty());

    RawSender stranger;
    stranger.send(rig.servicePort, stranger.invite(rig.servicePort, "one", Admission::offer(40000)));
    ASSERT_TRUE(W4Test::waitFor([&] { return !stranger.responseTo("one").empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(0u, stranger.responseTo("one").rfind("SIP/2.0 403", 0)) << stranger.responseTo("one");
    EXPECT_EQ(1u, stranger.codes().size());
    EXPECT_EQ("", rig.incomingCall(std::chrono::milliseconds(300)));

    EXPECT_EQ(R"("ringing")", rig.service.get(call, "state"));
    EXPECT_EQ("true", rig.service.post(call, "accept"));
    EXPECT_TRUE(rig.service.inState(call, "accepted"));
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_TRUE(rig.service.inState(call, "finished"));
}

// A stranger's INVITE is refused 403 without a transaction whatever it
// carries: one naming a call to replace too (which the registrar's would
// have answered 603), so a flood of them costs no retransmissions.
TEST_P(Stranger, WithReplacesIsRefused403Statelessly) {
    Rig rig(GetParam());
    ASSERT_TRUE(rig.ready()) << rig.service.ready;
    RawSender stranger;
    std::string invite = stranger.invite(rig.servicePort, "replaces", Admission::offer(40000));
    invite.replace(invite.find("Max-Forwards: 70\r\n"), 18,
                   "Max-Forwards: 70\r\nReplaces: other@127.0.0.1;to-tag=a;from-tag=b\r\n");
    stranger.send(rig.servicePort, invite);
    ASSERT_TRUE(W4Test::waitFor([&] { return !stranger.responseTo("replaces").empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(0u, stranger.responseTo("replaces").rfind("SIP/2.0 403", 0)) << stranger.responseTo("replaces");
    // A transaction would retransmit its final answer (first after 500 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(1u, stranger.codes()[403]);
    EXPECT_EQ(1u, stranger.codes().size());
    EXPECT_EQ("", rig.incomingCall(std::chrono::milliseconds(100)));
}

// An account whose registrar has not answered yet (it is silent) rings for
// no one: an INVITE for it is answered 499 (try another account) and
// nothing else, without a provisional answer or a call of pjsua's, so that
// a flood at such an account takes no call slot from the others.
TEST_P(Stranger, AnAccountNoRegistrarHasAnsweredAnswers499Only) {
    const int silent = W4Test::Detail::boundSocket(SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{silent};
    CallService service;
    const std::string phone = W4Test::FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + GetParam() + R"(","version":"1.4090.0"})"));
    const std::string account = service.account(
        phone, "alice", "secret", "127.0.0.1:" + std::to_string(W4Test::Detail::portOf(silent)), "udp");
    ASSERT_EQ("true", service.post(account, "register"));

    // The service's own port, from the Contact of the REGISTER nobody answers.
    timeval wait{10, 0};
    ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    const ssize_t length = ::recv(silent, buffer, sizeof buffer - 1, 0);
    ASSERT_GT(length, 0);
    const std::string reg(buffer, static_cast<std::size_t>(length));
    std::smatch contact;
    ASSERT_TRUE(std::regex_search(reg, contact, std::regex(R"(Contact: <sip:alice@127\.0\.0\.1:(\d+))"))) << reg;
    const unsigned servicePort = std::stoul(contact[1]);

    RawSender stranger;
    for (int i = 0; i < 5; ++i)
        stranger.send(servicePort, stranger.invite(servicePort, "early" + std::to_string(i), Admission::offer(40000)));
    ASSERT_TRUE(W4Test::waitFor([&] { return stranger.codes()[499] >= 5; }, std::chrono::seconds(10)))
        << stranger.codes()[499];
    // A provisional answer would have come before the final one.
    for (const auto& entry : stranger.codes())
        EXPECT_EQ(499, entry.first) << entry.second << " answers " << entry.first;
    EXPECT_EQ("", service.incomingCall(account, std::chrono::milliseconds(300)));
    EXPECT_EQ(R"("registering")", service.get(account, "state"));
}
