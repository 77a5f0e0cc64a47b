// The engine object in the test's own process: starting and stopping pjsua
// again and again, status texts, URIs and the log forms of pjsua's records.

#include "W4AccountOptions.h"
#include "W4PJSIPEngine.h"
#include "W4PJSIPPrinters.h"
#include "W4PJSIPTransportManager.h"
#include "W4RawSipPeer.h"
#include "W4Singleton.h"

#include <gtest/gtest.h>
#include <nss.h>
#include <pjsua-lib/pjsua.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace {

// Every callback gets a handler that does nothing.
W4::Engine::Callbacks quietCallbacks() {
    W4::Engine::Callbacks callbacks;
    callbacks.onIncomingCall = [](W4::Engine::CallInfo) {};
    callbacks.onRegistrationSuccess = [](W4::Engine::AccountId, std::string) {};
    callbacks.onRegistrationFailure = [](W4::Engine::AccountId, W4::Status) {};
    callbacks.onAcceptedCall = callbacks.onDeclinedCall = callbacks.onFinishedCall = callbacks.onRingingCall =
        callbacks.onCalleeNotFound = [](W4::Engine::CallId) {};
    callbacks.onCaptureDeviceVolumeChanged = callbacks.onPlaybackDeviceVolumeChanged =
        [](W4::Engine::DeviceId, uint32_t, bool) {};
    callbacks.onPtimeChanged = callbacks.onSilenceSupressionChanged = callbacks.onDevicesChanged =
        callbacks.onNetworkChanged = [] {};
    return callbacks;
}

// Only the user name varies. Each account uses the loopback domain over UDP.
W4::Options::Account udpAccount(const std::string& user) {
    W4::Options::Account options;
    options.m_username = user;
    options.m_password = "secret";
    options.m_domain = "127.0.0.1";
    options.m_protocol = W4::Options::Transport::Protocol::UDP;
    return options;
}

} // namespace

// Three rounds show that destroy leaves the engine able to start again. NSS is loaded while it
// runs and unloaded after each destroy.
TEST(PJSIPEngineObject, DestroyThenInitializeGivesAWorkingEngine) {
    const auto engine = W4::Util::InitableSingleton<W4::PJSIPEngine>::create(quietCallbacks());
    EXPECT_FALSE(engine->isValid());
    EXPECT_EQ("not created and not initialized", engine->phoneState());
    engine->destroy(); // nothing to stop yet

    for (int round = 0; round < 3; ++round) {
        // An unknown key in the settings does not stop the start.
        engine->initialize(W4::VariantMap{{"ignored", W4::Variant(true)}});
        ASSERT_TRUE(engine->isValid()) << round;
        EXPECT_EQ("running", engine->phoneState());
        // SRTP's crypto library stays loaded while the engine runs.
        EXPECT_TRUE(NSS_IsInitialized()) << round;
        engine->initialize(W4::VariantMap()); // already running: nothing happens
        EXPECT_TRUE(engine->isValid());
        // A running engine lists codecs, reports a packet time of 20, and lists at most 64
        // devices.
        EXPECT_FALSE(engine->codecs().empty());
        EXPECT_EQ(20u, engine->ptime());
        EXPECT_FALSE(engine->devices().size() > 64);

        // The placeholder holds slot 0: the first real transport is 1.
        const auto created = engine->createAccount(udpAccount("alice"));
        ASSERT_TRUE(created.status().isSuccess()) << created.status();
        // The transport manager links the new account to transport 1 exactly once.
        EXPECT_EQ(1u, W4::Util::Singleton<W4::PJSIPTransportManager>::shared()->accounts(1).count(created.get()));
        const auto second = engine->createAccount(udpAccount("bob"));
        ASSERT_TRUE(second.status().isSuccess());
        // Deregistering without keeping the account removes its pjsua id. Registering it again
        // then fails with AccountCreationFailed and "Invalid account id".
        EXPECT_TRUE(engine->deregisterAccount(second.get(), false).isSuccess());
        EXPECT_EQ(W4::Status::AccountCreationFailed, engine->registerAccount(second.get()).code());
        EXPECT_EQ("Invalid account id", engine->registerAccount(second.get()).details());
        // An id pjsua does not know is gone already.
        EXPECT_TRUE(engine->deregisterAccount(second.get(), true).isSuccess());
        EXPECT_TRUE(engine->deregisterAccount(created.get(), true).isSuccess());
        // With both accounts gone, transport 1 has no linked account.
        EXPECT_TRUE(W4::Util::Singleton<W4::PJSIPTransportManager>::shared()->accounts(1).empty());

        // An account left to pjsua's shut-down leaves no link behind.
        const auto left = engine->createAccount(udpAccount("carol"));
        ASSERT_TRUE(left.status().isSuccess());
        engine->destroy();
        // After destroy, none of transport ids 1 to 7 keeps a link to carol's account.
        for (int id = 1; id < 8; ++id)
            EXPECT_TRUE(W4::Util::Singleton<W4::PJSIPTransportManager>::shared()->accounts(id).empty()) << id;
        EXPECT_FALSE(engine->isValid());
        EXPECT_EQ("not created and not initialized", engine->phoneState());
        EXPECT_FALSE(NSS_IsInitialized()) << round;
        // A second destroy on a stopped engine must be harmless.
        engine->destroy();
    }
}

// These calls run on an engine that was never initialized. Each refusal is a Failure, and gain
// control still reads false.
TEST(PJSIPEngineObject, RtcpXrAndGainControlAreRefused) {
    const auto engine = W4::Util::InitableSingleton<W4::PJSIPEngine>::create(quietCallbacks());
    EXPECT_EQ(W4::Status::Failure, engine->enableRtcpXr(0, udpAccount("a"), 5).code());
    EXPECT_EQ(W4::Status::Failure, engine->disableRtcpXr(0).code());
    EXPECT_EQ(W4::Status::Failure, engine->setAutoGainControl(true).code());
    EXPECT_FALSE(engine->autoGainControl());
}

TEST(PJSIPEngineObject, StatusTexts) {
    // With PJ_SUCCESS the given code is kept and the details are empty. With an error, the details
    // hold pjlib's text and the constant's name, as in "Not found (PJ_ENOTFOUND)".
    const W4::Status failed = W4::pjStatusToStatus(W4::Status::OutgoingCallCreationFailed, PJ_SUCCESS);
    EXPECT_EQ(W4::Status::OutgoingCallCreationFailed, failed.code());
    EXPECT_EQ("", failed.details());
    EXPECT_TRUE(W4::pjStatusToStatus(W4::Status::Success, PJ_SUCCESS).isSuccess());
    EXPECT_EQ("Not found (PJ_ENOTFOUND)",
              W4::pjStatusToStatus(W4::Status::UnableToSetCodecPriority, PJ_ENOTFOUND).details());
    // Even the long TLS certificate error keeps its details to 79 characters or fewer.
    EXPECT_LE(W4::pjStatusToStatus(W4::Status::Failure, PJSIP_TLS_ECERTVERIF).details().size(), 79u);
}

TEST(PJSIPEngineObject, Uris) {
    // An empty pj_str_t as the type means no transport parameter, as the first URI shows.
    const pj_str_t none = {nullptr, 0};
    char udp[] = "UDP";
    const pj_str_t type = {udp, 3};
    EXPECT_EQ("sip:alice@example.org", W4::packURI("alice", "example.org", none));
    // With an empty second argument, the first is used as the host. ("example.org:5070", "", UDP)
    // gives "sip:example.org:5070;transport=UDP".
    EXPECT_EQ("sip:example.org:5070;transport=UDP", W4::packURI("example.org:5070", "", type));
    EXPECT_EQ("sip:alice@example.org;transport=UDP", W4::packURI("alice", "example.org", type));
    // No user: the host alone, never "sip:@host".
    EXPECT_EQ("sip:example.org:5070;transport=UDP", W4::packURI("", "example.org:5070", type));
}

// Two credentials are filled, so both slots of cred_info are printed. The password "s3cr3t" must
// not appear anywhere in the output.
TEST(PJSIPEngineObject, LogFormsHideTheSecret) {
    pjsua_acc_config config;
    pjsua_acc_config_default(&config);
    // The const_cast is needed because pj_str takes a non-const char*.
    config.id = pj_str(const_cast<char*>("sip:alice@d"));
    config.cred_count = 2;
    for (unsigned i = 0; i < 2; ++i) {
        config.cred_info[i].realm = pj_str(const_cast<char*>(i ? "*" : "d"));
        config.cred_info[i].scheme = pj_str(const_cast<char*>("digest"));
        config.cred_info[i].username = pj_str(const_cast<char*>("alice"));
        config.cred_info[i].data = pj_str(const_cast<char*>("s3cr3t"));
    }
    std::ostringstream text;
    text << config;
    // The printed form must begin with id, then reg_uri with slen 0, then transport_id -1.
    EXPECT_EQ(0u, text.str().find("id={ slen=11, ptr='sip:alice@d' }, reg_uri={ slen=0 }, transport_id=-1"))
        << text.str();
    EXPECT_NE(std::string::npos, text.str().find("cred_info[1].realm{ slen=1, ptr='*' }"));
    EXPECT_NE(std::string::npos, text.str().find("cred_info[1].data_type0"));
    EXPECT_EQ(std::string::npos, text.str().find("s3cr3t"));
}

// A request over UDP that has its final answer leaves nothing behind: its
// transaction (which would hold a call's whole dialog for a BYE) ends at
// once rather than lingering for T4 (5 s) to absorb copies of the answer.
TEST(PJSIPEngineObject, AnsweredRequestOverUdpEndsItsTransactionAtOnce) {
    const auto engine = W4::Util::InitableSingleton<W4::PJSIPEngine>::create(quietCallbacks());
    engine->initialize(W4::VariantMap());
    ASSERT_TRUE(engine->isValid());
    pjsua_transport_config config;
    pjsua_transport_config_default(&config);
    config.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
    pjsua_transport_id transport = -1;
    // A UDP transport bound to loopback gives the OPTIONS request a way out to the peer.
    ASSERT_EQ(PJ_SUCCESS, pjsua_transport_create(PJSIP_TRANSPORT_UDP, &config, &transport));

    W4Test::RawSipPeer peer;
    ASSERT_TRUE(peer.bound());
    const std::string target = "sip:peer@" + peer.address();
    pj_str_t uri = pj_str(const_cast<char*>(target.c_str()));
    pj_str_t from = pj_str(const_cast<char*>("sip:engine@127.0.0.1"));
    pjsip_tx_data* request = nullptr;
    // The request builds an OPTIONS with the peer's URI as both target and To. A CSeq of -1 leaves
    // the number to pjsip.
    ASSERT_EQ(PJ_SUCCESS, pjsip_endpt_create_request(pjsua_get_pjsip_endpt(), &pjsip_options_method, &uri, &from,
                                                     &uri, nullptr, nullptr, -1, nullptr, &request));
    // Sending through the endpoint with no callback creates one client transaction, which the
    // count below observes.
    ASSERT_EQ(PJ_SUCCESS, pjsip_endpt_send_request(pjsua_get_pjsip_endpt(), request, -1, nullptr, nullptr));

    W4Test::SipMessage options;
    ASSERT_TRUE(peer.waitFor(options, std::chrono::seconds(5),
                             [](const W4Test::SipMessage& m) { return m.method() == "OPTIONS"; }));
    EXPECT_EQ(1u, pjsip_tsx_layer_get_tsx_count());
    // The 200 copies Via, From, Call-ID and CSeq so pjsip matches it to the transaction, and adds
    // the To tag "p1".
    ASSERT_TRUE(peer.send(options.fromPort, "SIP/2.0 200 OK\nVia: " + options.header("Via") +
                                                "\nFrom: " + options.header("From") + "\nTo: " +
                                                options.header("To") + ";tag=p1\nCall-ID: " +
                                                options.header("Call-ID") + "\nCSeq: " + options.header("CSeq") +
                                                "\nContent-Length: 0\n\n"));
    // Polling for at most 2 s, well under T4's 5 s, means a transaction left lingering fails the
    // check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (pjsip_tsx_layer_get_tsx_count() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(0u, pjsip_tsx_layer_get_tsx_count());
    engine->destroy();
}
