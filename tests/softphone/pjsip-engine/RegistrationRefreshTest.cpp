// The engine object in the test's own process: when pjsua will refresh a
// registration that a raw registrar granted, read from pjsua's account
// information, for grants the service's pipes cannot show.

#include "W4AccountOptions.h"
#include "W4PJSIPEngine.h"
#include "W4RawSipPeer.h"
#include "W4Singleton.h"

#include <gtest/gtest.h>

#include <thread>

using W4Test::RawSipPeer;
using W4Test::SipMessage;

namespace {

W4::Engine::Callbacks quietCallbacks() {
    W4::Engine::Callbacks c;
    c.onIncomingCall = [](W4::Engine::CallInfo) {};
    c.onRegistrationSuccess = [](W4::Engine::AccountId, std::string) {};
    c.onRegistrationFailure = [](W4::Engine::AccountId, W4::Status) {};
    c.onAcceptedCall = c.onDeclinedCall = c.onFinishedCall = c.onRingingCall = c.onCalleeNotFound =
        [](W4::Engine::CallId) {};
    c.onCaptureDeviceVolumeChanged = c.onPlaybackDeviceVolumeChanged = [](W4::Engine::DeviceId, uint32_t, bool) {};
    c.onPtimeChanged = c.onSilenceSupressionChanged = c.onDevicesChanged = c.onNetworkChanged = [] {};
    return c;
}

} // namespace

// Whatever form a grant of 2^31 s or more takes, the next REGISTER is due
// within the 3600 s asked for: not never, not in 136 years, not at once.
TEST(PJSIPEngineRegistrationRefresh, HugeGrantsAreDueWithinTheIntervalAskedFor) {
    const auto engine = W4::Util::InitableSingleton<W4::PJSIPEngine>::create(quietCallbacks());
    engine->initialize(W4::VariantMap());
    ASSERT_TRUE(engine->isValid());
    struct Case {
        const char* what;
        const char* contactParameter; // appended to the Contact
        const char* expiresHeader;    // "" for none
    };
    const Case cases[] = {
        {"Expires header of 2^32-1 only", "", "4294967295"},
        {"contact's expires of 2^32-1", ";expires=4294967295", "4294967295"},
        {"contact's expires of 2^31", ";expires=2147483648", ""},
        {"a grant shorter than asked, kept", ";expires=600", "600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawSipPeer registrar;
        ASSERT_TRUE(registrar.bound());
        W4::Options::Account options;
        options.m_username = "alice";
        options.m_password = "secret";
        options.m_domain = registrar.address();
        options.m_protocol = W4::Options::Transport::Protocol::UDP;
        const auto account = engine->createAccount(options);
        ASSERT_TRUE(account.status().isSuccess()) << account.status();
        ASSERT_TRUE(engine->registerAccount(account.get()).isSuccess());
        SipMessage reg;
        ASSERT_TRUE(registrar.waitFor(reg, std::chrono::seconds(5),
                                      [](const SipMessage& m) { return m.method() == "REGISTER"; }));
        std::string answer = "SIP/2.0 200 OK\n";
        for (const char* name : {"Via", "From", "Call-ID", "CSeq"})
            answer += std::string(name) + ": " + reg.header(name) + "\n";
        answer += "To: " + reg.header("To") + ";tag=reg-1\nContact: " + reg.header("Contact") + c.contactParameter +
                  "\n";
        // An empty expiresHeader string, whose first character is the terminator, leaves the
        // Expires header out, so the grant then rests on the Contact parameter alone.
        if (*c.expiresHeader)
            answer += std::string("Expires: ") + c.expiresHeader + "\n";
        ASSERT_TRUE(registrar.send(reg.fromPort, answer + "Content-Length: 0\n\n"));
        pjsua_acc_info info;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(PJ_SUCCESS, pjsua_acc_get_info(account.get(), &info));
        } while (info.status != 200 && std::chrono::steady_clock::now() < deadline);
        ASSERT_EQ(200, info.status);
        const int due = info.expires; // seconds to the next REGISTER
        // Only the 600 s case expects the grant to be kept as given. Every huge grant must come
        // out at no more than the 3600 s that was asked for. The lower bounds allow 100 s of slack
        // for the time spent between the answer and the read.
        if (std::string(c.expiresHeader) == "600") {
            EXPECT_GT(due, 500);
            EXPECT_LE(due, 600);
        } else {
            EXPECT_GT(due, 3500);
            EXPECT_LE(due, 3600);
        }
        // No REGISTER follows at once.
        SipMessage again;
        EXPECT_FALSE(registrar.waitFor(again, std::chrono::milliseconds(500),
                                       [](const SipMessage& m) { return m.method() == "REGISTER"; }));
        EXPECT_TRUE(engine->deregisterAccount(account.get(), true).isSuccess());
    }
    engine->destroy();
}
