// The softphone SDK in-process: handlers only within processing, answers to
// queries, account status reports, conversations, the journal and the test
// control socket.

#include "W4CpSdk.h"
#include "W4CpSdkCore.h"
#include "W4FakeEngineService.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

using namespace W4::CpSdk;

namespace {

// Records what the SDK reports, and may call back into the SDK meanwhile.
struct Recorder : AudioHandler, AccountHandler, ConversationHandler, PhoneHandler {
    // Runs the onDevices hook while still inside processing, which lets a test call into the SDK
    // from a handler.
    int onAudioDeviceListUpdated(const AudioDeviceListUpdatedEvent& event) override {
        devices = event.deviceInfo;
        seen.push_back("devices");
        if (onDevices)
            onDevices();
        return 0;
    }
    int onAudioCodecListUpdated(const AudioCodecListUpdatedEvent& event) override {
        codecs = event.codecInfo;
        seen.push_back("codecs");
        return 0;
    }
    int onAudioDeviceVolume(const AudioDeviceVolumeEvent& event) override {
        volume = event;
        seen.push_back("volume");
        return 0;
    }
    int onPlaySoundComplete(std::uint32_t) override { return 0; }
    int onPlaySoundFailure(std::uint32_t) override { return 0; }
    int onAudioDeviceLevelChange(const AudioDeviceLevelChangeEvent&) override { return 0; }
    int onSystemAudioServiceError(const SystemAudioServiceErrorEvent&) override { return 0; }
    // The line has the form "status <status> <code> <text>" and is compared as a string in the
    // tests.
    int onAccountStatusChanged(AccountHandle, const AccountStatusChangedEvent& event) override {
        seen.push_back("status " + std::to_string(event.accountStatus) + " " +
                       std::to_string(event.signalingStatusCode) + " " + event.statusText);
        return 0;
    }
    int onError(AccountHandle, const AccountErrorEvent& event) override {
        seen.push_back("account error " + event.errorText);
        return 0;
    }
    // at(0) requires at least one media entry. The last field is 1 for an offer made with "secure"
    // and 0 otherwise.
    int onNewConversation(ConversationHandle conversation, const NewConversationEvent& event) override {
        seen.push_back("new " + std::to_string(conversation) + " " + event.remoteAddress + " " +
                       std::to_string(event.remoteMediaInfo.at(0).encryption.secure));
        return 0;
    }
    int onConversationEnded(ConversationHandle conversation, const ConversationEndedEvent& event) override {
        seen.push_back("ended " + std::to_string(conversation) + " " + std::to_string(event.endReason) + " " +
                       event.signallingEndEvent);
        return 0;
    }
    int onConversationStateChanged(ConversationHandle conversation,
                                   const ConversationStateChangedEvent& event) override {
        seen.push_back("state " + std::to_string(conversation) + " " + std::to_string(event.conversationState));
        return 0;
    }
    int onConversationMediaChangeRequest(ConversationHandle, const MediaChangeRequestEvent&) override { return 0; }
    int onConversationMediaChanged(ConversationHandle, const MediaChangedEvent&) override { return 0; }
    int onConversationAudioLevelChange(ConversationHandle, const AudioDeviceLevelChangeEvent&) override { return 0; }
    int onError(ConversationHandle, const ConversationErrorEvent&) override { return 0; }
    // The error text "throw" makes this handler throw, for the batch test.
    int onError(const std::string& module, const PhoneErrorEvent& event) override {
        seen.push_back("phone error " + module + " " + event.errorText);
        if (event.errorText == "throw")
            throw std::runtime_error("the handler failed");
        return 0;
    }

    // Hands over the reports seen so far and clears them, so each check sees only what came since
    // the previous one.
    std::vector<std::string> taken() {
        std::vector<std::string> out;
        out.swap(seen);
        return out;
    }

    std::vector<std::string> seen;
    std::vector<AudioDeviceInfo> devices;
    std::vector<AudioCodecInfo> codecs;
    AudioDeviceVolumeEvent volume;
    std::function<void()> onDevices;
};

// Keeps the lines the SDK logs.
struct Lines : PhoneLogger {
    // Keeps only the subsystem and message. The mutex guards lines against calls from other
    // threads.
    bool logMessage(LogLevel, const char* subsystem, const char*, const char*, int, const char*,
                    const char* message) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::string(subsystem) + " " + message);
        return true;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

struct Sdk {
    Sdk() {
        // The SDK's rules alone: its in-process back end, not the SIP helper.
        ::setenv("W4_CPSDK_BACKEND", "local", 1);
        phone = Phone::create();
        phone->initialize(&recorder, true);
        media = MediaManager::getInterface(phone);
        audio = Audio::getInterface(media);
        accounts = AccountManager::getInterface(phone);
        conversations = ConversationManager::getInterface(phone);
        audio->setHandler(&recorder);
        process(); // the first volume reading
        // Discards that reading, so every test starts with no reports.
        recorder.taken();
    }
    ~Sdk() { Phone::release(phone); }

    // Processes phone, accounts, media and audio in turn, so a single call delivers every queued
    // report to the recorder.
    void process() {
        phone->process(0xFFFFFFFFu);
        accounts->process(0xFFFFFFFFu);
        media->process(0xFFFFFFFFu);
        audio->process();
    }

    // Creates and configures an account with the recorder as both account and conversation
    // handler, but does not enable it. Each step is expected to return 0.
    AccountHandle account(const std::string& username) {
        const AccountHandle handle = accounts->create();
        AccountSettings settings;
        settings.username = username;
        settings.domain = "example.test";
        EXPECT_EQ(0, accounts->configure(handle, settings));
        EXPECT_EQ(0, accounts->apply(handle));
        EXPECT_EQ(0, accounts->setHandler(handle, &recorder));
        EXPECT_EQ(0, conversations->setHandler(handle, &recorder));
        return handle;
    }

    Recorder recorder;
    Phone* phone;
    MediaManager* media;
    Audio* audio;
    AccountManager* accounts;
    ConversationManager* conversations;
};

TEST(CpSdk, AnswersQueriesOnlyWhenProcessedAndLetsHandlersCallBack) {
    Sdk sdk;
    EXPECT_EQ(0, sdk.audio->queryDeviceList());
    // A query is answered only while processing.
    EXPECT_TRUE(sdk.recorder.seen.empty());
    // A handler asks again from within the processing: no deadlock, and the
    // answer waits for the next round.
    sdk.recorder.onDevices = [&sdk] { EXPECT_EQ(0, sdk.audio->queryCodecList()); };
    sdk.process();
    // The codec query made from inside the devices handler is not answered in the same round.
    EXPECT_EQ((std::vector<std::string>{"devices", "volume"}), sdk.recorder.taken());
    sdk.recorder.onDevices = nullptr;
    ASSERT_EQ(2u, sdk.recorder.devices.size());
    EXPECT_EQ("Virtual Audio Device", sdk.recorder.devices[0].friendlyName);
    EXPECT_EQ(DeviceCapture, sdk.recorder.devices[0].deviceType);
    EXPECT_EQ(DevicePlayback, sdk.recorder.devices[1].deviceType);
    sdk.process();
    // The query from the handler is answered in the next round.
    EXPECT_EQ((std::vector<std::string>{"codecs"}), sdk.recorder.taken());
    EXPECT_EQ(4u, sdk.recorder.codecs.size());

    // Mute is real: the next processing reports the change on its own.
    EXPECT_EQ(0, sdk.audio->setMicMute(true));
    EXPECT_EQ(0, sdk.audio->setSpeakerVolume(30));
    sdk.process();
    // One volume report covers both the mute and the speaker level.
    EXPECT_EQ((std::vector<std::string>{"volume"}), sdk.recorder.taken());
    EXPECT_TRUE(sdk.recorder.volume.micMuted);
    EXPECT_EQ(30u, sdk.recorder.volume.speakerVolumeLevel);
    sdk.process();
    // Nothing has changed since, so nothing is reported.
    EXPECT_TRUE(sdk.recorder.taken().empty());
    // An unknown device is refused.
    EXPECT_NE(0, sdk.audio->setCaptureDevice(12345, 0));
}

TEST(CpSdk, ReportsRegistrationAsScriptedAndUnregistersOnlyWhatRegistered) {
    Sdk sdk;
    const auto core = currentCore();
    ASSERT_TRUE(!!core);
    const AccountHandle alice = sdk.account("alice");
    EXPECT_EQ(0, sdk.accounts->enable(alice));
    // Enabling reports nothing until processing.
    EXPECT_TRUE(sdk.recorder.seen.empty());
    sdk.process();
    // With no scripted outcome, registration goes through Registering to 200 OK.
    EXPECT_EQ((std::vector<std::string>{"status 2 0 Registering", "status 1 200 OK"}), sdk.recorder.taken());
    EXPECT_EQ(0, sdk.accounts->disable(alice, false));
    sdk.process();
    EXPECT_EQ((std::vector<std::string>{"status 4 0 Unregistering", "status 3 0 Unregistered"}), sdk.recorder.taken());
    // Disabling again reports nothing, since alice is no longer registered.
    EXPECT_EQ(0, sdk.accounts->disable(alice, true));
    sdk.process();
    EXPECT_TRUE(sdk.recorder.taken().empty());

    // bob's outcome is scripted before his account exists; it is kept by username.
    EXPECT_EQ("ok", core->control("outcome bob failed 408 Request Timeout"));
    const AccountHandle bob = sdk.account("bob");
    EXPECT_EQ(0, sdk.accounts->enable(bob));
    sdk.process();
    EXPECT_EQ((std::vector<std::string>{"status 2 0 Registering", "status 6 408 Request Timeout"}),
              sdk.recorder.taken());
    EXPECT_EQ("ok", core->control("account-error bob Transport lost"));
    EXPECT_EQ("ok", core->control("phone-error SIP Network down"));
    sdk.process();
    // The phone error is delivered before the account error, though it was queued after it.
    EXPECT_EQ((std::vector<std::string>{"phone error SIP Network down", "account error Transport lost"}),
              sdk.recorder.taken());
    // An account needs its settings before it can be enabled.
    EXPECT_NE(0, sdk.accounts->enable(sdk.accounts->create()));
}

TEST(CpSdk, CarriesConversationsFromOfferToEnd) {
    Sdk sdk;
    const auto core = currentCore();
    const AccountHandle alice = sdk.account("alice");
    sdk.accounts->enable(alice);
    sdk.process();
    sdk.recorder.taken();
    // Each incoming offer returns its new conversation number: 1 for the first, 2 for the next.
    EXPECT_EQ("ok 1", core->control("incoming alice sip:bob@example.test secure"));
    EXPECT_EQ("ok 2", core->control("incoming alice sip:carol@example.test"));
    sdk.process();
    EXPECT_EQ((std::vector<std::string>{"new 1 sip:bob@example.test 1", "new 2 sip:carol@example.test 0"}),
              sdk.recorder.taken());
    EXPECT_NE(0, sdk.conversations->sendDtmf(1, {5}, 1, nullptr)); // not connected yet
    EXPECT_EQ(0, sdk.conversations->accept(1));
    EXPECT_EQ(0, sdk.conversations->sendDtmf(1, {5}, 1, nullptr));
    EXPECT_EQ(0, sdk.conversations->reject(2, 486));
    EXPECT_EQ(0, sdk.conversations->end(1));
    sdk.process();
    // accept gives one state report. reject and end each give an ended report with reason 1110,
    // the first carrying the 486 code and the second BYE.
    EXPECT_EQ((std::vector<std::string>{"state 1 1040", "ended 2 1110 486", "ended 1 1110 BYE"}),
              sdk.recorder.taken());
    // An ended conversation can no longer be accepted, and the control channel no longer knows it.
    EXPECT_NE(0, sdk.conversations->accept(1));
    EXPECT_EQ("error no such conversation", core->control("end 1 bye"));

    EXPECT_EQ("ok 3", core->control("incoming alice sip:dave@example.test"));
    EXPECT_EQ("ok", core->control("state 3 1030"));
    // An end sent from the remote side with cancel reports CANCEL with reason 1120.
    EXPECT_EQ("ok", core->control("end 3 cancel"));
    sdk.process();
    EXPECT_EQ((std::vector<std::string>{"new 3 sip:dave@example.test 0", "state 3 1030", "ended 3 1120 CANCEL"}),
              sdk.recorder.taken());
    // An incoming offer needs an enabled account for that user.
    EXPECT_EQ("error no enabled account of nobody", core->control("incoming nobody sip:x@example.test"));
}

TEST(CpSdk, ASilentSdkAnswersNothingUntilToldOtherwise) {
    Sdk sdk;
    const auto core = currentCore();
    const AccountHandle alice = sdk.account("alice");
    EXPECT_EQ("ok", core->control("silent on"));
    EXPECT_EQ(0, sdk.audio->queryDeviceList());
    EXPECT_EQ(0, sdk.audio->queryCodecList());
    EXPECT_EQ(0, sdk.audio->setSpeakerMute(true));
    EXPECT_EQ(0, sdk.accounts->enable(alice));
    sdk.process();
    // While silent, every call still returns 0, but nothing is reported.
    EXPECT_TRUE(sdk.recorder.taken().empty());
    EXPECT_EQ("ok", core->control("silent off"));
    EXPECT_EQ(0, sdk.audio->queryCodecList());
    sdk.process();
    // After silent off, only the new query is answered, plus a volume report showing the mute set
    // while silent. The earlier device query and alice's enable are not replayed.
    EXPECT_EQ((std::vector<std::string>{"codecs", "volume"}), sdk.recorder.taken());
    EXPECT_TRUE(sdk.recorder.volume.speakerMuted);
}

TEST(CpSdk, JournalsEveryCallWithoutThePassword) {
    W4Test::TempDir dir;
    const std::string path = (dir / "journal.txt").string();
    ::setenv("W4_CPSDK_JOURNAL", path.c_str(), 1);
    {
        // The inner scope releases the phone before the journal is read, so Phone.release is
        // already written.
        Sdk sdk;
        const AccountHandle handle = sdk.accounts->create();
        AccountSettings settings;
        settings.username = "alice";
        settings.domain = "example.test";
        settings.password = "very-secret";
        sdk.accounts->configure(handle, settings);
        sdk.audio->setVadMode(0, VadAggressive);
    }
    ::unsetenv("W4_CPSDK_JOURNAL");
    const std::string journal = W4Test::readFile(path);
    // The journal holds one JSON object per line, starting with Phone.create and then
    // Phone.initialize.
    EXPECT_EQ(0u, journal.find("{\"call\":\"Phone.create\",\"args\":{}}\n{\"call\":\"Phone.initialize\""));
    // VadAggressive is journaled as mode 3.
    EXPECT_NE(std::string::npos, journal.find(R"({"call":"Audio.setVadMode","args":{"stream":0,"mode":3}})"));
    // The password appears only as the flag hasPassword.
    EXPECT_NE(std::string::npos, journal.find(R"("hasPassword":true)"));
    EXPECT_EQ(std::string::npos, journal.find("very-secret"));
    EXPECT_NE(std::string::npos, journal.find("{\"call\":\"Phone.release\",\"args\":{}}\n"));
}

TEST(CpSdk, ControlSocketIsOffWithoutTheVariable) {
    W4Test::TempDir dir;
    const std::string path = (dir / "sdk.sock").string();
    {
        Sdk sdk; // no variable: no socket
        // Checked while the phone is alive.
        EXPECT_FALSE(boost::filesystem::exists(path));
    }
}

// The socket starts with the first phone of the process; ctest runs each test
// in a process of its own.
TEST(CpSdk, ControlSocketIsOwnerOnlyAndServesTheCurrentPhone) {
    W4Test::TempDir dir;
    const std::string path = (dir / "sdk.sock").string();
    ::setenv("W4_CPSDK_CONTROL_SOCKET", path.c_str(), 1);
    Sdk sdk;
    struct stat st {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // Socket commands reach the same core as core->control: with alice's outcome set to none, only
    // Registering is reported.
    EXPECT_EQ("ok", W4Test::socketCommand(path, "outcome alice none"));
    EXPECT_EQ("error unknown command nonsense", W4Test::socketCommand(path, "nonsense"));
    const AccountHandle alice = sdk.account("alice");
    sdk.accounts->enable(alice);
    sdk.process();
    EXPECT_EQ((std::vector<std::string>{"status 2 0 Registering"}), sdk.recorder.taken());
}

// A handler that throws costs only its own report: the rest of the batch
// is handled, and the failure is logged.
TEST(CpSdk, AHandlerThatThrowsLeavesTheRestOfItsBatch) {
    Sdk sdk;
    Lines logger;
    // setLogger(…, false) at the end detaches the logger before logger, declared after sdk, is
    // destroyed.
    sdk.phone->setLogger(&logger, true);
    const auto core = currentCore();
    EXPECT_EQ("ok", core->control("phone-error SIP throw"));
    EXPECT_EQ("ok", core->control("phone-error SIP after"));
    // The exception from the first handler does not escape process().
    EXPECT_NO_THROW(sdk.process());
    EXPECT_EQ((std::vector<std::string>{"phone error SIP throw", "phone error SIP after"}), sdk.recorder.taken());
    bool logged = false;
    for (const std::string& line : logger.lines)
        logged = logged || line.find("the handler failed") != std::string::npos;
    EXPECT_TRUE(logged);
    sdk.phone->setLogger(&logger, false);
}

// While nobody processes, log lines are bounded (the newest kept, the
// dropped ones counted), a query waits for one answer however often it was
// asked, and no state report is lost.
TEST(CpSdk, UnprocessedReportsStayBoundedWithoutLosingStateChanges) {
    Sdk sdk;
    Lines logger;
    sdk.phone->setLogger(&logger, true);
    const auto core = currentCore();
    // Three times the queue bound, so most lines must be dropped.
    const size_t lines = 3 * Core::MaxQueuedLogs;
    for (size_t i = 0; i < lines; ++i) {
        ASSERT_EQ("ok", core->control("log 3 SIP line " + std::to_string(i)));
        if (i % 10 == 0) {
            // Errors are state reports and are not limited by the log bound, so all lines/10 of
            // them must arrive.
            ASSERT_EQ("ok", core->control("phone-error SIP " + std::to_string(i)));
        }
        if (i % 100 == 0) {
            // Repeated codec queries collapse into a single answer.
            ASSERT_EQ(0, sdk.audio->queryCodecList());
        }
    }
    sdk.process();
    const std::vector<std::string> seen = sdk.recorder.taken();
    size_t errors = 0, answers = 0;
    for (const std::string& report : seen) {
        errors += report.rfind("phone error SIP ", 0) == 0 ? 1 : 0;
        answers += report == "codecs" ? 1 : 0;
    }
    EXPECT_EQ(lines / 10, errors);
    EXPECT_EQ(1u, answers);
    const std::vector<std::string> logged = logger.lines;
    // At most MaxQueuedLogs lines are kept, plus one line counting the drops.
    EXPECT_LE(logged.size(), Core::MaxQueuedLogs + 1);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ("SIP line " + std::to_string(lines - 1), logged.back());
    bool counted = false;
    for (const std::string& line : logged)
        counted = counted || line.find(std::to_string(lines - Core::MaxQueuedLogs) + " log lines were dropped") !=
                                 std::string::npos;
    EXPECT_TRUE(counted);
    sdk.phone->setLogger(&logger, false);
}

// The control socket does not spin while it cannot accept (no descriptor
// left), and serves the waiting client once it can.
TEST(CpSdk, ControlSocketWaitsOutAnAcceptItCannotMake) {
    W4Test::TempDir dir;
    const std::string path = (dir / "sdk.sock").string();
    ::setenv("W4_CPSDK_CONTROL_SOCKET", path.c_str(), 1);
    Sdk sdk;
    // The client socket is made before the limit is lowered, so it does not depend on a free
    // descriptor.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);

    // One exchange first: the socket's thread and a client's thread have
    // both started and ended before descriptors are gone (the sanitizers'
    // runtime needs descriptors of its own the first time it checks a
    // thread's start and end).
    const std::string command = "outcome alice none\n";
    {
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(probe, 0);
        ASSERT_EQ(0, ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address)) << std::strerror(errno);
        ASSERT_EQ(ssize_t(command.size()), ::write(probe, command.data(), command.size()));
        // A 5-second receive timeout turns a stuck server into a failure rather than a hang.
        timeval wait{5, 0};
        ::setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char answer[64] = {};
        EXPECT_GT(::read(probe, answer, sizeof answer - 1), 0);
        EXPECT_EQ("ok\n", std::string(answer));
        // The client's thread closes its end and then ends.
        ::shutdown(probe, SHUT_WR);
        // A read of 0 shows that the server closed its end after the client shut down writing.
        EXPECT_EQ(0, ::read(probe, answer, sizeof answer));
        ::close(probe);
        // Gives the client's thread time to end before descriptors run out.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // No descriptor is left for the socket's accept.
    rlimit before{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &before));
    rlimit low = before;
    // A limit of 256 keeps the dup loop short.
    low.rlim_cur = 256;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> filler;
    // dup until it fails, which fills every free descriptor slot.
    for (int fd; (fd = ::dup(client)) >= 0;)
        filler.push_back(fd);
    // The connect succeeds because the listen backlog queues it even though the server cannot
    // accept.
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    timespec cpuStart{}, cpuEnd{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuStart);
    // CPU time of the whole process over one second of wall time; under 0.3 s shows the server is
    // not retrying accept in a tight loop.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
    // Descriptors are freed and the limit restored before any assertion, so a failure does not
    // leave the process starved.
    for (int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_EQ(0, connected) << std::strerror(errno);
    const double cpu = double(cpuEnd.tv_sec - cpuStart.tv_sec) + double(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e9;
    EXPECT_LT(cpu, 0.3);

    // With descriptors free again, the queued client is accepted and served.
    ASSERT_EQ(ssize_t(command.size()), ::write(client, command.data(), command.size()));
    timeval wait{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char answer[64] = {};
    EXPECT_GT(::read(client, answer, sizeof answer - 1), 0);
    EXPECT_EQ("ok\n", std::string(answer));
    ::close(client);
}

} // namespace

