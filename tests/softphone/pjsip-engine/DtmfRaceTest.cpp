// The engine object in the test's own process: digits sent without a pause
// while a call is confirmed and hung up at once by a raw SIP peer. However
// the engine's DTMF operation and pjsua's thread meet, no tone generator
// pair outlives its call.

#include "W4AccountOptions.h"
#include "W4MainLoop.h"
#include "W4PJSIPEngine.h"
#include "W4RawSipPeer.h"
#include "W4Singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using W4Test::RawSipPeer;
using W4Test::SipMessage;

namespace {

// Holds the pjsua call id reported by the incoming-call callback, which runs off the test thread.
// The value -1 means no call yet, and each round resets it before sending its INVITE.
std::atomic<int> g_incoming{-1};

// Every callback gets a handler. Only onIncomingCall does anything: it stores the call id that the
// test polls for.
W4::Engine::Callbacks callbacks() {
    W4::Engine::Callbacks c;
    c.onIncomingCall = [](W4::Engine::CallInfo info) { g_incoming = info.callId; };
    c.onRegistrationSuccess = [](W4::Engine::AccountId, std::string) {};
    c.onRegistrationFailure = [](W4::Engine::AccountId, W4::Status) {};
    c.onAcceptedCall = c.onDeclinedCall = c.onFinishedCall = c.onRingingCall = c.onCalleeNotFound =
        [](W4::Engine::CallId) {};
    c.onCaptureDeviceVolumeChanged = c.onPlaybackDeviceVolumeChanged = [](W4::Engine::DeviceId, uint32_t, bool) {};
    c.onPtimeChanged = c.onSilenceSupressionChanged = c.onDevicesChanged = c.onNetworkChanged = [] {};
    return c;
}

// Polls every 2 ms and gives up only after the deadline has passed with the condition still false.
// A condition already true at the first check returns true at once, even with a zero timeout.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace

TEST(PJSIPEngineDtmfRace, NoTonePairOutlivesACallHungUpWhileDigitsAreSent) {
    const auto engine = W4::Util::InitableSingleton<W4::PJSIPEngine>::create(callbacks());
    engine->initialize(W4::VariantMap());
    ASSERT_TRUE(engine->isValid());
    RawSipPeer peer;
    ASSERT_TRUE(peer.bound());
    W4::Options::Account options;
    options.m_username = "alice";
    options.m_password = "secret";
    options.m_domain = peer.address();
    options.m_protocol = W4::Options::Transport::Protocol::UDP;
    const auto account = engine->createAccount(options);
    ASSERT_TRUE(account.status().isSuccess()) << account.status();
    // The account's config is read only to learn its transport id. The pool holds that copy and is
    // released once the transport info is fetched.
    pjsua_acc_config config;
    pj_pool_t* pool = pjsua_pool_create("dtmf-race", 1000, 1000);
    ASSERT_EQ(PJ_SUCCESS, pjsua_acc_get_config(account.get(), pool, &config));
    pjsua_transport_info transport;
    ASSERT_EQ(PJ_SUCCESS, pjsua_transport_get_info(config.transport_id, &transport));
    pj_pool_release(pool);
    // The port pjsua's transport actually bound. The raw peer sends every request there, and the
    // request URI names it.
    const unsigned target = transport.local_name.port;
    const std::string port = std::to_string(peer.port());
    const std::string uri = "sip:alice@127.0.0.1:" + std::to_string(target);

    const int rounds = 25;
    int leaked = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const std::string tag = "race" + std::to_string(round);
        const std::string from = "From: <sip:caller@127.0.0.1:" + port + ">;tag=" + tag + "\n";
        const std::string callId = "Call-ID: " + tag + "@127.0.0.1\n";
        g_incoming = -1;
        // The SDP offers PCMU and telephone-event on payload 101 with events 0-15, so the call can
        // carry DTMF.
        ASSERT_TRUE(peer.send(target, "INVITE " + uri + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + port +
                                          ";branch=z9hG4bK" + tag + "i;rport\nMax-Forwards: 70\n" + from +
                                          "To: <sip:alice@127.0.0.1>\n" + callId +
                                          "CSeq: 1 INVITE\nContact: <sip:caller@127.0.0.1:" + port +
                                          ">\nContent-Type: application/sdp\nContent-Length: @\n\n"
                                          "v=0\no=caller 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
                                          "m=audio 40000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n"
                                          "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-15\n"));
        ASSERT_TRUE(waitUntil([] { return g_incoming >= 0; }, std::chrono::seconds(5)));
        const int call = g_incoming;

        // Digits without a pause from before the call is confirmed until
        // after it has ended, as a client's requests could come.
        std::atomic<bool> stop(false);
        // Sends the digit "5" through syncWork without pause and ignores the result. The engine's
        // DTMF operation therefore meets the call before it is accepted, while it runs, and after
        // it ends.
        std::thread digits([&] {
            while (!stop) {
                W4::syncWork<W4::Status>([&] { return engine->sendDtmf(call, "5"); });
                std::this_thread::yield();
            }
        });
        // The engine's requests run on the main loop, as the service makes
        // them, after the loop has noted the call.
        ASSERT_TRUE(W4::syncWork<W4::Status>([&] { return engine->acceptCall(call); }).isSuccess());
        SipMessage answer;
        // Matches only a final answer to the INVITE (code 200 or more, CSeq "1 INVITE"), so
        // provisional answers are skipped.
        const bool answered = peer.waitFor(answer, std::chrono::seconds(5), [](const SipMessage& m) {
            return m.code() >= 200 && m.header("CSeq") == "1 INVITE";
        });
        // The ACK reuses the answer's To, which carries the engine's tag, so it matches the
        // dialog. The BYE follows at once, hanging up while digits are still being sent.
        if (answered) {
            const std::string to = "To: " + answer.header("To") + "\n";
            peer.send(target, "ACK " + uri + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK" +
                                  tag + "a;rport\nMax-Forwards: 70\n" + from + to + callId +
                                  "CSeq: 1 ACK\nContent-Length: 0\n\n");
            peer.send(target, "BYE " + uri + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK" +
                                  tag + "b;rport\nMax-Forwards: 70\n" + from + to + callId +
                                  "CSeq: 2 BYE\nContent-Length: 0\n\n");
        }
        // The call has ended for pjsua once it counts no calls. The 20 ms that follow keep digits
        // arriving after the end.
        const bool ended = waitUntil([] { return pjsua_call_get_count() == 0; }, std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The thread is stopped and joined before the asserts: an ASSERT returning with a joinable
        // std::thread would call std::terminate.
        stop = true;
        digits.join();
        ASSERT_TRUE(answered);
        ASSERT_TRUE(ended);
        // No pair for the ended call.
        if (engine->toneGenerators().size() != 0) {
            // A leak is counted rather than asserted, so all 25 rounds run and the final check
            // reports how many leaked.
            ++leaked;
            engine->toneGenerators().clear(); // the next round starts clean
        }
    }
    // A failure reads like "of 25 calls" after the leak count.
    EXPECT_EQ(0, leaked) << "of " << rounds << " calls";
    engine->destroy();
}
