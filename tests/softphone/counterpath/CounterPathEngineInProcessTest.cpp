// The "counterpath" engine in-process over the SDK: what the client's
// requests cannot reach through the managers (DTMF letters and skipped
// characters, a failing tone).

#include "W4AccountOptions.h"
#include "W4CalleeOptions.h"
#include "W4CounterPathEngine.h"
#include "W4CpSdkCore.h"
#include "W4Singleton.h"
#include "W4TestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

using namespace W4;

namespace {

// Evaluates the predicate first and then every 20 ms, so a condition already true returns at once.
// It gives up with false only once ten seconds have passed with the predicate still false; the
// callers assert on that result.
template <typename Predicate>
bool waitUntil(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Collects every tone code from the journal's sendDtmf lines that play locally, in journal order,
// splitting each line's space-separated tones. For example, a line with "1 2 12 11" yields
// {"1","2","12","11"}. Lines are flattened together, so the result shows which codes were sent but
// not how they were grouped into calls.
std::vector<std::string> tonesIn(const std::string& journal) {
    std::vector<std::string> tones;
    const std::regex call(R"re("call":"ConversationManager.sendDtmf","args":\{"conversation":\d+,"tones":"([\d ]+)","playLocally":1\})re");
    for (std::sregex_iterator it(journal.begin(), journal.end(), call), end; it != end; ++it) {
        std::istringstream codes((*it)[1].str());
        for (std::string code; codes >> code;)
            tones.push_back(code);
    }
    return tones;
}

TEST(CounterPathEngineInProcess, SendsDtmfTextAsToneCodesTakenWholeOrRefusedWhole) {
    W4Test::TempDir dir;
    // The journal file and the local back end have to be set in the environment before the engine
    // is created, since the checks below read that file.
    const std::string journal = (dir / "journal.txt").string();
    ::setenv("W4_CPSDK_JOURNAL", journal.c_str(), 1);
    // The SDK's rules alone: its in-process back end, not the SIP helper.
    ::setenv("W4_CPSDK_BACKEND", "local", 1);

    // These are atomics because the callbacks run on the SDK's thread while the test thread polls
    // them through waitUntil.
    std::atomic<bool> registered{false};
    std::atomic<Engine::CallId> lastCall{-1};
    Engine::Callbacks callbacks;
    callbacks.onIncomingCall = [&](Engine::CallInfo info) { lastCall = info.callId; };
    callbacks.onRegistrationSuccess = [&](Engine::AccountId, std::string registrar) {
        EXPECT_EQ("", registrar);
        registered = true;
    };
    callbacks.onRegistrationFailure = [](Engine::AccountId, Status) {};
    // The events this test does not inspect get empty handlers.
    callbacks.onAcceptedCall = callbacks.onDeclinedCall = callbacks.onFinishedCall = callbacks.onRingingCall =
        callbacks.onCalleeNotFound = [](Engine::CallId) {};
    callbacks.onCaptureDeviceVolumeChanged = callbacks.onPlaybackDeviceVolumeChanged =
        [](Engine::DeviceId, uint32_t, bool) {};
    const auto engine = Util::InitableSingleton<CounterPathEngine>::create(callbacks);
    engine->initialize(VariantMap());
    ASSERT_TRUE(engine->isValid());

    Options::Account options;
    options.m_username = "alice";
    options.m_domain = "example.test";
    options.m_protocol = Options::Transport::Protocol::UDP;
    const Result<Engine::AccountId> account = engine->createAccount(options);
    ASSERT_TRUE(account.status().isSuccess());
    ASSERT_TRUE(engine->registerAccount(account.get()).isSuccess());
    ASSERT_TRUE(waitUntil([&] { return registered.load(); }));

    // Replies of the form "ok N" carry the SDK's conversation number. The test then uses 1 and 2
    // as the engine's call ids, which holds only because lastCall is seen to reach those same
    // values.
    const auto core = CpSdk::currentCore();
    ASSERT_TRUE(!!core);
    EXPECT_EQ("ok 1", core->control("incoming alice sip:bob@example.test"));
    ASSERT_TRUE(waitUntil([&] { return lastCall.load() == 1; }));
    ASSERT_TRUE(engine->acceptCall(1).isSuccess());

    // For "12a#x", '1' gives 1, '2' gives 2, 'a' gives 12, '#' gives 11, and 'x' is skipped, so
    // four codes are sent and the request still succeeds.
    EXPECT_TRUE(engine->sendDtmf(1, "12a#x").isSuccess());
    EXPECT_EQ((std::vector<std::string>{"1", "2", "12", "11"}), tonesIn(W4Test::readFile(journal)));
    EXPECT_TRUE(engine->sendDtmf(1, "").isSuccess());
    // Empty text and text with no usable characters both succeed but send nothing, so the count
    // stays at four.
    EXPECT_TRUE(engine->sendDtmf(1, "xyz").isSuccess());
    EXPECT_EQ(4u, tonesIn(W4Test::readFile(journal)).size());

    // A call not yet answered takes no tones: the request's tones go to the
    // SDK together, and are refused together.
    EXPECT_EQ("ok 2", core->control("incoming alice sip:carol@example.test"));
    ASSERT_TRUE(waitUntil([&] { return lastCall.load() == 2; }));
    // The ringing call refuses the request, yet the journal shows "10" and "15" for "*D". Both
    // tones were handed to the SDK in a single attempt and refused together.
    EXPECT_EQ(Status::Failure, engine->sendDtmf(2, "*D").code());
    EXPECT_EQ((std::vector<std::string>{"1", "2", "12", "11", "10", "15"}), tonesIn(W4Test::readFile(journal)));

    // An account the SDK refuses to configure is not left behind in it.
    Options::Account nameless = options;
    nameless.m_username.clear();
    EXPECT_EQ(Status::AccountCreationFailed, engine->createAccount(nameless).status().code());
    const std::string all = W4Test::readFile(journal);
    const size_t refused = all.rfind(R"({"call":"AccountManager.create","args":{"account":)");
    ASSERT_NE(std::string::npos, refused);
    // The prefix searched for is 50 characters long, and the handle runs from there to the next
    // '}'. This relies on the create arguments holding the account alone.
    const std::string handle = all.substr(refused + 50, all.find('}', refused + 50) - refused - 50);
    // The search starts at the refused create, so the destroy must come after it in the journal.
    EXPECT_NE(std::string::npos, all.find(R"({"call":"AccountManager.destroy","args":{"account":)" + handle + "}}", refused))
        << all.substr(refused);

    // Calls are incoming only.
    EXPECT_EQ(Status::OutgoingCallCreationFailed, engine->makeCall(account.get(), Options::Callee()).status().code());
    engine->destroy();
    // After destroy the engine reports itself invalid.
    EXPECT_FALSE(engine->isValid());
    ::unsetenv("W4_CPSDK_JOURNAL");
}

} // namespace
