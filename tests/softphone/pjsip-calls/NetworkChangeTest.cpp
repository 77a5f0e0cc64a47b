// The pjsip engine in the test's own process, told of a network change the
// way the network monitor's listener tells it: its accounts register again
// and a call in progress goes on.
#include "W4AccountOptions.h"
#include "W4BaresipPeer.h"
#include "W4CalleeOptions.h"
#include "W4PJSIPEngine.h"
#include "W4Singleton.h"
#include "W4SippPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Counters bumped by the engine's callbacks and polled by the test's waits; atomic, because the
// callbacks may run on the engine's own threads.
struct Reports {
    std::atomic<int> registered{0};
    std::atomic<int> accepted{0};
    std::atomic<int> ended{0};
};

// Counts registration successes, accepted calls, and any ending of a call, whether declined,
// finished or callee-not-found. Every other callback is filled with a lambda that does nothing.
// The lambdas hold reports by reference, so reports must outlive the engine.
W4::Engine::Callbacks counting(Reports& reports) {
    W4::Engine::Callbacks callbacks;
    callbacks.onIncomingCall = [](W4::Engine::CallInfo) {};
    callbacks.onRegistrationSuccess = [&reports](W4::Engine::AccountId, std::string) { ++reports.registered; };
    callbacks.onRegistrationFailure = [](W4::Engine::AccountId, W4::Status) {};
    callbacks.onAcceptedCall = [&reports](W4::Engine::CallId) { ++reports.accepted; };
    // One lambda is assigned to all three callbacks, so ended counts any of them.
    callbacks.onDeclinedCall = callbacks.onFinishedCall = callbacks.onCalleeNotFound =
        [&reports](W4::Engine::CallId) { ++reports.ended; };
    callbacks.onRingingCall = [](W4::Engine::CallId) {};
    callbacks.onCaptureDeviceVolumeChanged = callbacks.onPlaybackDeviceVolumeChanged =
        [](W4::Engine::DeviceId, uint32_t, bool) {};
    callbacks.onPtimeChanged = callbacks.onSilenceSupressionChanged = callbacks.onDevicesChanged =
        callbacks.onNetworkChanged = [] {};
    return callbacks;
}

} // namespace

TEST(PJSIPNetworkChange, AccountsRegisterAgainAndTheCallGoesOn) {
    W4Test::TempDir dir;
    W4Test::SippPeer registrar(dir.str(), "registrar");
    W4Test::SippRun registrarRun;
    registrarRun.scenario = "registrar.xml";
    registrarRun.calls = 0;
    registrarRun.timeoutSeconds = 0;
    ASSERT_TRUE(registrar.start(registrarRun));
    W4Test::BaresipPeer callee(dir.str(), "callee");
    ASSERT_TRUE(callee.start(W4Test::BaresipOptions()));

    // Static, so that the waits' capture-less lambdas can read it, and so it outlives the
    // singleton engine that holds references to it.
    static Reports reports;
    const auto engine = W4::Util::InitableSingleton<W4::PJSIPEngine>::create(counting(reports));
    engine->initialize(W4::VariantMap());
    ASSERT_TRUE(engine->isValid());

    W4::Options::Account options;
    options.m_username = "alice";
    options.m_password = "secret";
    options.m_domain = registrar.address();
    options.m_protocol = W4::Options::Transport::Protocol::UDP;
    const auto account = engine->createAccount(options);
    ASSERT_TRUE(account.status().isSuccess()) << account.status();
    ASSERT_TRUE(engine->registerAccount(account.get()).isSuccess());
    ASSERT_TRUE(W4Test::waitFor([] { return reports.registered >= 1; }));

    W4::Options::Callee peer;
    peer.m_username = "peer";
    // The call goes straight to baresip's SIP port, not through the registrar.
    peer.m_domain = "127.0.0.1:" + std::to_string(callee.sipPort());
    const auto call = engine->makeCall(account.get(), peer);
    ASSERT_TRUE(call.status().isSuccess()) << call.status();
    ASSERT_TRUE(W4Test::waitFor([] { return reports.accepted >= 1; }));
    ASSERT_TRUE(callee.waitEvent("CALL_ESTABLISHED").event);

    // The count is taken before the refresh, so the wait below sees only a REGISTER sent after it.
    const unsigned registersBefore = registrar.receivedCount("REGISTER ");
    // Stands in for the network monitor's listener telling the engine of the change.
    engine->refreshActiveCalls();
    EXPECT_TRUE(W4Test::waitFor([&] { return registrar.receivedCount("REGISTER ") > registersBefore; }))
        << registrar.messages();
    // Two registrations are expected: the first one and the one after the change.
    EXPECT_TRUE(W4Test::waitFor([] { return reports.registered >= 2; }));
    // Gives a call that the change broke time to report its end before ended is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(0, reports.ended.load());
    // The engine names the call by a number of its own; pjsua has just it.
    pjsua_call_id ids[4];
    // In and out: the capacity of ids going in, the number of calls found coming out.
    unsigned count = 4;
    ASSERT_EQ(PJ_SUCCESS, pjsua_enum_calls(ids, &count));
    ASSERT_EQ(1u, count);
    pjsua_call_info info;
    ASSERT_EQ(PJ_SUCCESS, pjsua_call_get_info(ids[0], &info));
    EXPECT_EQ(PJSIP_INV_STATE_CONFIRMED, info.state);
    EXPECT_EQ(PJSUA_CALL_MEDIA_ACTIVE, info.media_status);
    for (const auto& event : callee.events())
        EXPECT_NE("CALL_CLOSED", event.type);

    EXPECT_TRUE(engine->hangupCall(call.get().callId).isSuccess());
    EXPECT_TRUE(callee.waitEvent("CALL_CLOSED").event);
    // Called after the callee has seen the call closed, so no call is left when the engine goes.
    engine->destroy();
}
