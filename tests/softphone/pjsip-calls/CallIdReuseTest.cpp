// Calls dialled while pjsua gives them the ids of calls whose end reports
// still wait on the service's main loop: every call the client dials is its
// own, hears of its own answer and end, and of nothing of another call's.
#include "W4CallServiceFixture.h"
#include "W4RawSipPeer.h"
#include "W4RtpCapture.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using W4Test::CallService;
using W4Test::RawSipPeer;
using W4Test::RtpCapture;
using W4Test::SipMessage;
using W4Test::FakeEngineService;
using W4Test::SippPeer;
using W4Test::SippRun;
using W4Test::TempDir;

namespace {

// Pins this thread, and so the processes it starts, to one CPU while it
// lives: the service's main loop and pjsua's thread then take turns, which
// widens the window between pjsua freeing an id and the loop hearing of it.
class OneCpu {
public:
    OneCpu() {
        m_saved = ::sched_getaffinity(0, sizeof m_old, &m_old) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (m_saved && CPU_ISSET(cpu, &m_old)) {
                CPU_SET(cpu, &one);
                break;
            }
        if (m_saved)
            ::sched_setaffinity(0, sizeof one, &one);
    }
    ~OneCpu() {
        if (m_saved)
            ::sched_setaffinity(0, sizeof m_old, &m_old);
    }

private:
    cpu_set_t m_old;
    bool m_saved = false;
};

// The service with that many call slots, started on one CPU (OneCpu).
std::unique_ptr<CallService> serviceOnOneCpu(unsigned calls) {
    OneCpu pinned;
    return std::unique_ptr<CallService>(
        new CallService(std::string(), {{"W4_TEST_MAX_CALLS", std::to_string(calls)}}));
}

// The raw peer as the account's registrar and as a caller: it answers the
// account's REGISTER, learns where the phone listens, and sends the caller's
// requests there, each for the call of a tag ("<tag>@127.0.0.1").
class RawCaller {
public:
    explicit RawCaller(RawSipPeer& peer) : m_peer(peer), m_port(std::to_string(peer.port())) {}

    bool registerAccount(CallService& service, const std::string& account) {
        if (service.post(account, "register") != "true")
            return false;
        SipMessage reg;
        if (!m_peer.waitFor(reg, std::chrono::seconds(10), [](const SipMessage& m) { return m.method() == "REGISTER"; }))
            return false;
        std::string ok = "SIP/2.0 200 OK\n";
        for (const char* name : {"Via", "From", "Call-ID", "CSeq"})
            ok += std::string(name) + ": " + reg.header(name) + "\n";
        ok += "To: " + reg.header("To") + ";tag=reg-1\nContact: " + reg.header("Contact") +
              ";expires=3600\nContent-Length: 0\n\n";
        if (!m_peer.send(reg.fromPort, ok) || !service.waitState(account, "registered"))
            return false;
        std::smatch contact;
        const std::string contactText = reg.header("Contact");
        if (!std::regex_search(contactText, contact, std::regex(R"(@127\.0\.0\.1:(\d+))")))
            return false;
        m_target = std::stoul(contact[1].str());
        m_uri = "sip:alice@127.0.0.1:" + contact[1].str();
        return true;
    }

    bool send(const std::string& method, const std::string& tag, const std::string& branch, const std::string& to,
              const std::string& cseq, const std::string& body) {
        return send(method, tag + "@127.0.0.1", tag, branch, to, cseq, body);
    }

    // A request of the caller's with that Call-ID and From tag.
    bool send(const std::string& method, const std::string& callId, const std::string& tag, const std::string& branch,
              const std::string& to, const std::string& cseq, const std::string& body) {
        std::string text = method + " " + m_uri + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + m_port +
                           ";branch=z9hG4bK" + branch + ";rport\nMax-Forwards: 70\nFrom: <sip:caller@127.0.0.1:" +
                           m_port + ">;tag=" + tag + "\nTo: " + to + "\nCall-ID: " + callId + "\nCSeq: " + cseq +
                           "\nContact: <sip:caller@127.0.0.1:" + m_port + ">\n";
        text += body.empty() ? "Content-Length: 0\n\n" : "Content-Type: application/sdp\nContent-Length: @\n\n" + body;
        return m_peer.send(m_target, text);
    }

    // Acknowledges the final answer to the INVITE of the call of that
    // Call-ID and tag; a call answered 200 is then ended at once, so that
    // its slot frees.
    bool finish(const std::string& callId, const std::string& tag, const SipMessage& answer) {
        const std::string to = answer.header("To");
        if (answer.code() >= 300)
            return send("ACK", callId, tag, tag + "i", to, "1 ACK", "");
        const bool acknowledged = send("ACK", callId, tag, tag + "a", to, "1 ACK", "");
        return send("BYE", callId, tag, tag + "b", to, "2 BYE", "") && acknowledged;
    }

private:
    RawSipPeer& m_peer;
    const std::string m_port;
    unsigned m_target = 0;
    std::string m_uri;
};

} // namespace

// Five accounts dial a callee that answers at once and hangs up shortly
// after, again and again, with pjsua given three call slots: the slots fill,
// and a dial that finds one free takes the id of the call that has just
// ended, whose end the main loop may not have handled yet. Each dialled
// call still hears that it was accepted, then finished, and nothing more.
TEST(CallIdReuse, EachDialledCallHearsOfItsOwnEnd) {
    TempDir dir;
    SippPeer registrar(dir.str(), "registrar");
    ASSERT_TRUE(W4Test::startRegistrar(registrar));
    SippPeer callee(dir.str(), "uas");
    SippRun run;
    run.scenario = "uas-answer-hangup.xml";
    run.pauseMs = 150;
    run.calls = 0;
    run.timeoutSeconds = 0;
    ASSERT_TRUE(callee.start(run));

    const std::unique_ptr<CallService> started = serviceOnOneCpu(3);
    CallService& service = *started;
    const std::string phone = service.phone();
    std::vector<std::string> accounts;
    for (int i = 0; i < 5; ++i) {
        accounts.push_back(service.registeredAccount(phone, "user" + std::to_string(i), registrar.address()));
        ASSERT_FALSE(accounts.back().empty()) << service.logText();
    }

    // Rounds of one dial per account, sent together so that the service's
    // loop keeps dialling while calls end; an account whose call lasts, or a
    // dial that finds every slot taken, answers null.
    std::vector<std::string> calls;
    const std::string args = R"({"username":"svc","domain":")" + callee.address() + "\"}";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    int id = 1000;
    while (calls.size() < 60 && std::chrono::steady_clock::now() < until) {
        std::vector<std::string> ids;
        for (const std::string& account : accounts) {
            ids.push_back(std::to_string(++id));
            service.client.send(W4Test::request(ids.back(), account, "dial", "post", args));
        }
        for (const std::string& sent : ids) {
            const std::string call = FakeEngineService::unquoted(FakeEngineService::responseOf(service.answer(sent)));
            if (call.rfind("call-", 0) == 0)
                calls.push_back(call);
        }
    }
    ASSERT_GE(calls.size(), 20u) << callee.log();

    // A finished call's object goes once nothing holds it: its states are
    // read from its events.
    std::map<std::string, std::vector<std::string>> states;
    const std::regex changed(R"re(\{"event":\{"data":\["([a-z ]+)"\],"name":"stateChanged","objectId":"(call-\d+)"\}\})re");
    std::string unfinished;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
        for (auto it = service.events.begin(); it != service.events.end();) {
            std::smatch match;
            if (std::regex_match(*it, match, changed)) {
                states[match[2]].push_back(match[1]);
                it = service.events.erase(it);
            } else {
                ++it;
            }
        }
        unfinished.clear();
        for (const std::string& call : calls)
            if (states[call].empty() || states[call].back() != "finished")
                unfinished += call + " ";
        if (unfinished.empty() || std::chrono::steady_clock::now() > deadline)
            break;
        if (auto frame = service.client.receive(std::chrono::milliseconds(200)))
            service.events.push_back(*frame);
    }
    EXPECT_EQ("", unfinished) << "never finished";
    for (const std::string& call : calls)
        EXPECT_EQ((std::vector<std::string>{"accepted", "finished"}), states[call]) << call;
    EXPECT_EQ(0u, callee.receivedCount("BYE ")) << callee.messages();
    EXPECT_EQ(0, service.stop());
}

// pjsua given one call slot: a ringing call is cancelled by its caller, who
// calls again at once, while the client accepts the first call. pjsua's
// thread ends the first call, frees its id and gives it to the new call
// while the accept may wait for that thread: the new call is never
// answered before the client accepts it.
TEST(CallIdReuse, AnAcceptAnswersOnlyItsOwnCall) {
    RawSipPeer peer;
    ASSERT_TRUE(peer.bound());
    const std::unique_ptr<CallService> started = serviceOnOneCpu(1);
    CallService& service = *started;
    const std::string phone = service.phone();
    const std::string account = service.account(phone, "alice", "secret", peer.address(), "udp");
    RawCaller caller(peer);
    ASSERT_TRUE(caller.registerAccount(service, account));
    // A request of the caller's for the call of that tag.
    auto request = [&](const std::string& method, const std::string& tag, const std::string& branch,
                       const std::string& to, const std::string& cseq, const std::string& body) {
        return caller.send(method, tag, branch, to, cseq, body);
    };

    const std::string to = "<sip:alice@127.0.0.1>";
    const std::string sdp = "v=0\no=caller 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
                            "m=audio 40000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";

    // The calls the client was asked to accept, and the 200s of others.
    std::set<std::string> accepted, refused, answered;
    std::vector<std::string> unasked;
    // Every answer received so far: a final one is acknowledged (a call
    // answered 200 is then ended by the caller), so that the slot frees.
    auto drain = [&] {
        SipMessage m;
        while (peer.receive(m, std::chrono::milliseconds(0))) {
            if (m.code() < 200 || m.header("CSeq") != "1 INVITE")
                continue;
            const std::string callId = m.header("Call-ID");
            const std::string tag = callId.substr(0, callId.find('@'));
            if (m.code() >= 300) {
                refused.insert(tag);
                caller.finish(callId, tag, m);
                continue;
            }
            if (!answered.insert(tag).second)
                continue;
            if (!accepted.count(tag))
                unasked.push_back(tag);
            caller.finish(callId, tag, m);
        }
    };
    // The call object of the call of that tag once it rings, or "" when it
    // is refused (the slot still held by the call before it).
    auto ringing = [&](const std::string& tag) -> std::string {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            const std::string call = service.incomingCall(account, std::chrono::milliseconds(10));
            if (!call.empty())
                return call;
            drain();
            if (refused.count(tag))
                return "";
        }
        return "";
    };

    int next = 0, pairs = 0, id = 0;
    std::string tag, call;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pairs < 150 && std::chrono::steady_clock::now() < until) {
        drain();
        if (call.empty()) {
            tag = "c" + std::to_string(++next);
            ASSERT_TRUE(request("INVITE", tag, tag + "i", to, "1 INVITE", sdp));
            call = ringing(tag);
            if (call.empty())
                continue;
        }
        // The caller's CANCEL and new call, then the client's accept.
        request("CANCEL", tag, tag + "i", to, "1 CANCEL", "");
        const std::string again = "c" + std::to_string(++next);
        request("INVITE", again, again + "i", to, "1 INVITE", sdp);
        accepted.insert(tag);
        service.client.send(W4Test::request("accept-" + std::to_string(++id), call, "accept", "post"));
        ++pairs;
        tag = again;
        call = ringing(tag);
    }
    drain();
    EXPECT_GE(pairs, 50);
    EXPECT_TRUE(unasked.empty()) << "answered unasked: " << unasked.size() << ", first " << unasked.front();
    EXPECT_EQ(0, service.stop());
}

// pjsua given one call slot: the client sends digits in an answered call
// while its caller hangs up and calls again at once. pjsua's thread ends the
// call, frees its id and gives it to the new call while the digits may wait
// for that thread, or for the media of the call of that id to settle: the
// digits go to their own call or nowhere, never to the new call. Each call
// gets a digit of its own, so a digit heard in another call's RTP is one
// that went astray.
TEST(CallIdReuse, DigitsGoOnlyToTheirOwnCall) {
    RawSipPeer peer;
    ASSERT_TRUE(peer.bound());
    const std::unique_ptr<CallService> started = serviceOnOneCpu(1);
    CallService& service = *started;
    const std::string phone = service.phone();
    const std::string account = service.account(phone, "alice", "secret", peer.address(), "udp");
    RawCaller caller(peer);
    ASSERT_TRUE(caller.registerAccount(service, account));
    // A request of the caller's for the call of that tag.
    auto request = [&](const std::string& method, const std::string& tag, const std::string& branch,
                       const std::string& to, const std::string& cseq, const std::string& body) {
        return caller.send(method, tag, branch, to, cseq, body);
    };

    const std::string to = "<sip:alice@127.0.0.1>";

    // The caller's calls, each with the RTP port of its own and its digit.
    struct Placed {
        std::string tag;
        std::unique_ptr<RtpCapture> rtp;
        char digit;
        std::string remoteTo;
    };
    std::vector<Placed> placed;
    int next = 0;
    // The caller's next call, its RTP port bound ahead.
    auto prepare = [&]() -> bool {
        Placed call;
        call.tag = "d" + std::to_string(++next);
        call.rtp.reset(new RtpCapture());
        call.digit = static_cast<char>('0' + next % 10);
        placed.push_back(std::move(call));
        return placed.back().rtp->port() != 0;
    };
    auto invite = [&]() -> bool {
        const Placed& call = placed.back();
        const std::string sdp = "v=0\no=caller 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
                                "m=audio " + std::to_string(call.rtp->port()) +
                                " RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n"
                                "a=fmtp:101 0-15\n";
        return request("INVITE", call.tag, call.tag + "i", to, "1 INVITE", sdp);
    };
    // The call object of the caller's last call once the client accepted it
    // and heard that it is accepted, or "" when it was refused (the slot
    // still held by the call before it) or never answered.
    auto accept = [&]() -> std::string {
        const std::string tag = placed.back().tag;
        // Its ringing, or its refusal.
        std::string object;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (object.empty() && std::chrono::steady_clock::now() < until) {
            object = service.incomingCall(account, std::chrono::milliseconds(10));
            SipMessage m;
            while (peer.receive(m, std::chrono::milliseconds(0))) {
                if (m.code() >= 300 && m.header("CSeq") == "1 INVITE" && m.header("Call-ID") == tag + "@127.0.0.1") {
                    request("ACK", tag, tag + "i", m.header("To"), "1 ACK", "");
                    return "";
                }
            }
        }
        if (object.empty())
            return "";
        service.client.send(W4Test::request("accept-" + tag, object, "accept", "post"));
        SipMessage answer;
        if (!peer.waitFor(answer, std::chrono::seconds(5), [&](const SipMessage& m) {
                return m.code() >= 200 && m.header("CSeq") == "1 INVITE" && m.header("Call-ID") == tag + "@127.0.0.1";
            }))
            return "";
        request("ACK", tag, tag + "a", answer.header("To"), "1 ACK", "");
        if (answer.code() != 200)
            return "";
        Placed& call = placed.back();
        call.remoteTo = answer.header("To");
        if (!service.inState(object, "accepted"))
            return "";
        // The call's own digit, heard once its stream has sent whatever
        // was queued for the call before it.
        service.client.send(W4Test::request("dtmf-" + tag, object, "dtmf", "post", std::string("\"") + call.digit + "\""));
        const auto heard = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (call.rtp->telephoneEvents().find(call.digit) == std::string::npos &&
               std::chrono::steady_clock::now() < heard)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_NE(std::string::npos, call.rtp->telephoneEvents().find(call.digit)) << "the digit of " << tag;
        return object;
    };

    // Rounds: digits in the answered call, and at once its caller's BYE and
    // a new call, which the client accepts in its turn.
    int rounds = 0, id = 0;
    std::string call;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rounds < 40 && std::chrono::steady_clock::now() < until) {
        if (call.empty()) {
            ASSERT_TRUE(prepare());
            ASSERT_TRUE(invite());
            call = accept();
            continue;
        }
        const std::string currentTag = placed.back().tag;
        const std::string remoteTo = placed.back().remoteTo;
        const char currentDigit = placed.back().digit;
        ASSERT_TRUE(prepare());
        // The caller offers nothing in a re-INVITE and holds back its ACK
        // of the client's offer: the call's media is being renegotiated, so
        // its digits wait for it.
        ASSERT_TRUE(request("INVITE", currentTag, currentTag + "r", remoteTo, "2 INVITE", ""));
        SipMessage offer;
        if (!peer.waitFor(offer, std::chrono::seconds(5), [&](const SipMessage& m) {
                return m.code() >= 200 && m.header("CSeq") == "2 INVITE" &&
                       m.header("Call-ID") == currentTag + "@127.0.0.1";
            }))
            ADD_FAILURE() << "no answer to the re-INVITE of " << currentTag;
        const std::string digit = std::string("\"") + currentDigit + "\"";
        // Digits before and after the caller's BYE and new call.
        for (int i = 0; i < 2; ++i)
            service.client.send(W4Test::request("dtmf-" + std::to_string(++id), call, "dtmf", "post", digit));
        request("BYE", currentTag, currentTag + "b", remoteTo, "3 BYE", "");
        invite();
        for (int i = 0; i < 6; ++i)
            service.client.send(W4Test::request("dtmf-" + std::to_string(++id), call, "dtmf", "post", digit));
        ++rounds;
        call = accept();
    }
    EXPECT_GE(rounds, 15);
    int astray = 0;
    for (const Placed& each : placed) {
        const std::string events = each.rtp->telephoneEvents();
        if (events.find_first_not_of(each.digit) != std::string::npos) {
            ++astray;
            ADD_FAILURE() << "call " << each.tag << " (digit " << each.digit << ") heard " << events;
        }
    }
    EXPECT_EQ(0, astray) << "calls that heard another call's digits, of " << placed.size();
    EXPECT_EQ(0, service.stop());
}

namespace {

// The engine, and whether the caller's second call has the whole Call-ID of
// its first or only as much of it as pjsua's call info holds (its first 128
// bytes).
using ReuseCase = std::tuple<std::string, bool>;

class CallIdReuseByTheCaller : public testing::TestWithParam<ReuseCase> {};

std::string reuseCaseName(const testing::TestParamInfo<ReuseCase>& info) {
    return std::get<0>(info.param) + (std::get<1>(info.param) ? "_SameCallId" : "_SameFirst128Bytes");
}

INSTANTIATE_TEST_SUITE_P(BothEngines, CallIdReuseByTheCaller,
                         testing::Combine(testing::Values("pjsip", "counterpath"), testing::Bool()), reuseCaseName);

std::string fromTagOf(const std::string& header) {
    const size_t at = header.find(";tag=");
    return at == std::string::npos ? std::string() : header.substr(at + 5, header.find(';', at + 5) - at - 5);
}

} // namespace

// One call slot: a ringing call is cancelled by its caller, who at once
// calls again with a Call-ID of its choosing (the first call's, or one that
// begins with the same 128 bytes), while the client accepts or declines the
// first call, in turns. pjsua ends the first call, and may give its slot to
// the new call while the accept or decline waits: the new call gets neither.
// It rings and is reported as a call of its own, which the client answers
// the other way (a call the client declines never reads 200, one it accepts
// never reads 603), or is refused.
TEST_P(CallIdReuseByTheCaller, AnAnswerToTheCancelledCallNeverReachesTheNext) {
    const std::string engine = std::get<0>(GetParam());
    const bool wholeCallId = std::get<1>(GetParam());
    RawSipPeer peer;
    ASSERT_TRUE(peer.bound());
    const std::unique_ptr<CallService> started = serviceOnOneCpu(1);
    CallService& service = *started;
    const std::string phone = FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + engine + R"(","version":"1.4090.0"})"));
    const std::string account = service.account(phone, "alice", "secret", peer.address(), "udp");
    RawCaller caller(peer);
    ASSERT_TRUE(caller.registerAccount(service, account)) << service.logText();

    const std::string to = "<sip:alice@127.0.0.1>";
    const std::string sdp = "v=0\no=caller 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
                            "m=audio 40000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
    // The Call-ID of each call, by its From tag, and the first final answer
    // to its INVITE.
    std::map<std::string, std::string> callIds;
    std::map<std::string, int> finals;
    auto request = [&](const std::string& method, const std::string& tag, const std::string& branch,
                       const std::string& remoteTo, const std::string& cseq, const std::string& body) {
        return caller.send(method, callIds[tag], tag, branch, remoteTo, cseq, body);
    };
    // Every answer received so far, waiting up to wait for the first: a
    // final one is acknowledged, and a call answered 200 is ended by the
    // caller, so that the slot frees.
    auto drain = [&](std::chrono::milliseconds wait) {
        SipMessage m;
        while (peer.receive(m, wait)) {
            wait = std::chrono::milliseconds(0);
            if (m.code() < 200 || m.header("CSeq") != "1 INVITE")
                continue;
            const std::string tag = fromTagOf(m.header("From"));
            if (!callIds.count(tag) || finals.count(tag))
                continue;
            finals[tag] = m.code();
            caller.finish(callIds[tag], tag, m);
        }
    };
    // The call object of the call of that tag once the client hears of it,
    // or "" once it is refused (the slot still held by the call before it)
    // or after 5 s.
    auto reported = [&](const std::string& tag) -> std::string {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            const std::string call = service.incomingCall(account, std::chrono::milliseconds(10));
            if (!call.empty())
                return call;
            drain(std::chrono::milliseconds(0));
            if (finals.count(tag) && finals[tag] >= 300)
                return "";
        }
        return "";
    };
    auto finalOf = [&](const std::string& tag) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!finals.count(tag) && std::chrono::steady_clock::now() < until)
            drain(std::chrono::milliseconds(20));
        return finals.count(tag) ? finals[tag] : 0;
    };

    int rounds = 0, round = 0, id = 0;
    std::vector<std::string> astray;
    // Rounds while time is left, at least five (the "counterpath" engine
    // reports a call only after some 300 ms).
    const auto start = std::chrono::steady_clock::now();
    auto timeLeft = [&] {
        const auto spent = std::chrono::steady_clock::now() - start;
        return spent < std::chrono::seconds(6) || (rounds < 5 && spent < std::chrono::seconds(30));
    };
    while (rounds < 30 && timeLeft()) {
        ++round;
        std::string prefix = "r" + std::to_string(round) + "-" + std::to_string(::getpid()) + "-";
        prefix.resize(128, 'x');
        const std::string first = "a" + std::to_string(round), second = "b" + std::to_string(round);
        callIds[first] = prefix + "-first@127.0.0.1";
        callIds[second] = wholeCallId ? callIds[first] : prefix + "-second@127.0.0.1";
        ASSERT_TRUE(request("INVITE", first, first + "i", to, "1 INVITE", sdp));
        const std::string call = reported(first);
        if (call.empty()) {
            // Refused, or not reported in time: the caller gives it up, so
            // that it holds the slot no longer and its late report is not
            // taken for the next call's.
            request("CANCEL", first, first + "i", to, "1 CANCEL", "");
            finalOf(first);
            service.incomingCall(account, std::chrono::milliseconds(200));
            continue;
        }
        // The caller's CANCEL and new call, and the client's answer, at once.
        const bool accepting = round % 2 == 1;
        const std::string answer = accepting ? "accept" : "decline";
        request("CANCEL", first, first + "i", to, "1 CANCEL", "");
        request("INVITE", second, second + "i", to, "1 INVITE", sdp);
        service.client.send(W4Test::request(answer + "-" + std::to_string(++id), call, answer, "post"));
        ++rounds;
        // The new call is the client's to answer, the other way.
        const std::string next = reported(second);
        const std::string nextAnswer = accepting ? "decline" : "accept";
        if (!next.empty())
            service.client.send(W4Test::request(nextAnswer + "-" + std::to_string(++id), next, nextAnswer, "post"));
        const int firstFinal = finalOf(first);
        const int secondFinal = finalOf(second);
        EXPECT_NE(0, firstFinal) << "round " << round << ": no final answer to the first call";
        EXPECT_NE(0, secondFinal) << "round " << round << ": no final answer to the second call";
        // A call never reported may be refused, but never answered 200.
        const bool wrong = next.empty() ? secondFinal == 200 : secondFinal != (accepting ? 603 : 200);
        const std::string asked = next.empty() ? "unreported" : accepting ? "declined" : "accepted";
        if (wrong)
            astray.push_back("round " + std::to_string(round) + ": " + answer + " of the first call (" +
                             std::to_string(firstFinal) + "), the second " + asked + " read " +
                             std::to_string(secondFinal));
    }
    drain(std::chrono::milliseconds(0));
    EXPECT_GE(rounds, 5);
    std::string which;
    for (const std::string& each : astray)
        which += each + "; ";
    EXPECT_TRUE(astray.empty()) << astray.size() << " of " << rounds
                                << " second calls got the answer the client gave the first: " << which;
    EXPECT_EQ(0, service.stop());
}
