// Two services registered through kamailio call each other: a sine on each
// one's virtual capture device is heard at its frequency in the other's
// virtual playback device, with each codec as the only one enabled.
#include "W4CallServiceFixture.h"
#include "W4Kamailio.h"
#include "W4ToneAnalysis.h"

#include <gtest/gtest.h>

#include <thread>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::Kamailio;

namespace {

// The codecs prepare() walks through: the tested codec gets priority 200 and every other one gets
// 0, so only the tested codec stays enabled. The names also match the suite's parameter values.
const char* const Codecs[] = {"PCMU", "PCMA", "GSM", "G729"};

struct Side {
    // socket and wav are declared before service, so they are already built when service receives
    // the control socket path in its environment. hz is the frequency of this side's own tone.
    Side(const W4Test::TempDir& dir, const std::string& name, double hz)
        : socket((dir / (name + ".sock")).string()), wav((dir / (name + ".wav")).string()),
          service(std::string(), {{"W4_AUDIO_CONTROL_SOCKET", socket}}), hz(hz) {}

    // The default device plays a sine into its capture and records its
    // playback; the phone has only `codec` enabled.
    bool prepare(const std::string& codec) {
        // The socket file only appears once the service's audio backend is up; waitFor polls for
        // it and gives up with false.
        if (!W4Test::waitFor([&] { return boost::filesystem::exists(socket); }))
            return false;
        const std::string list = W4Test::socketCommand(socket, "list");
        // A good reply starts with "ok "; the device id is the text between those three characters
        // and the first colon, so "ok dev0:..." gives "dev0".
        if (list.rfind("ok ", 0) != 0)
            return false;
        device = list.substr(3, list.find(':') - 3);
        // The frequency is truncated to an int, so 800 becomes "sine:800". Capture plays the sine,
        // and playback is written to this side's WAV.
        if (W4Test::socketCommand(socket, "source " + device + " sine:" + std::to_string(int(hz))) != "ok" ||
            W4Test::socketCommand(socket, "sink " + device + " wav:" + wav) != "ok")
            return false;
        phone = service.phone();
        for (const char* other : Codecs) {
            // Each codec is set explicitly, so any codec enabled by default is pushed down to
            // priority 0 here.
            const unsigned priority = codec == other ? 200 : 0;
            // setCodecPriority replies "true" on success; any other reply fails prepare.
            if (service.post(phone, "setCodecPriority",
                             R"({"name":")" + std::string(other) + R"(","priority":)" + std::to_string(priority) + "}") !=
                "true")
                return false;
        }
        return true;
    }

    // The recorded playback, closed.
    std::vector<std::int16_t> heard() {
        // Switching the sink to discard closes the WAV, so readWav sees the whole recording.
        W4Test::socketCommand(socket, "sink " + device + " discard");
        W4Test::Wav recorded;
        if (!W4Test::readWav(wav, recorded))
            return {};
        // rate is stored here for the tonePower calls, so heard() must run before rate is read.
        rate = recorded.rate;
        auto mono = recorded.mono();
        // The last second: the call's audio, past the jitter buffer's start.
        const std::size_t keep = std::min<std::size_t>(mono.size(), rate);
        return std::vector<std::int16_t>(mono.end() - std::ptrdiff_t(keep), mono.end());
    }

    std::string socket;
    std::string wav;
    CallService service;
    double hz;
    std::string device;
    std::string phone;
    std::string account;
    unsigned rate = 0;
};

} // namespace

class AudioCallWith : public ::testing::TestWithParam<std::string> {};

TEST_P(AudioCallWith, EachSideHearsTheOthersSine) {
    W4Test::TempDir dir;
    Kamailio kamailio(dir / "kamailio", Kamailio::Options());
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    Side a(dir, "a", 800);
    Side b(dir, "b", 1300);
    ASSERT_TRUE(a.prepare(GetParam()));
    ASSERT_TRUE(b.prepare(GetParam()));
    a.account = a.service.registeredAccount(a.phone, "alice", kamailio.address());
    b.account = b.service.registeredAccount(b.phone, "bob", kamailio.address());
    ASSERT_FALSE(a.account.empty());
    ASSERT_FALSE(b.account.empty());

    // dial replies with the quoted call id; unquoted strips the quotes.
    const std::string outgoing = FakeEngineService::unquoted(
        a.service.post(a.account, "dial", R"({"username":"bob","domain":")" + kamailio.address() + "\"}"));
    const std::string event = b.service.waitEvent(R"("name":"incomingCall","objectId":")" + b.account);
    std::smatch match;
    // The callee's call id, such as "call-7", is taken from the event's data array.
    ASSERT_TRUE(std::regex_search(event, match, std::regex(R"re("data":\["(call-\d+)"\])re"))) << event;
    const std::string incoming = match[1];
    EXPECT_EQ("true", b.service.post(incoming, "accept"));
    // Both ends must read accepted before their audio is measured.
    ASSERT_TRUE(W4Test::waitFor([&] { return a.service.get(outgoing, "state") == R"("accepted")"; }));
    ASSERT_TRUE(W4Test::waitFor([&] { return b.service.get(incoming, "state") == R"("accepted")"; }));
    // Two seconds of audio, of which heard() keeps the last one.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ("true", a.service.post(outgoing, "hangup"));
    // The callee's end is awaited before the WAVs are closed and read.
    EXPECT_TRUE(W4Test::waitFor([&] { return b.service.get(incoming, "state") == R"("finished")"; }));

    for (Side* side : {&a, &b}) {
        // Each side must hear the other's tone: a hears 1300 Hz and b hears 800 Hz.
        const Side& other = side == &a ? b : a;
        const auto samples = side->heard();
        // Fewer than 1000 samples is too little audio to measure a tone.
        ASSERT_GT(samples.size(), 1000u) << side->wav;
        const double wanted = W4Test::tonePower(samples, side->rate, other.hz);
        const double own = W4Test::tonePower(samples, side->rate, side->hz);
        EXPECT_GT(wanted, 0.001) << GetParam() << " at " << side->wav;
        // The wanted tone must outweigh the side's own tone tenfold. For example, an own-tone
        // power of 0.0005 requires a wanted power above 0.005.
        EXPECT_GT(wanted, 10 * own) << GetParam() << " at " << side->wav;
    }
    // The callee was offered that codec alone, besides telephone events.
    const std::map<std::string, std::string> payloadTypes = {{"PCMU", "0"}, {"PCMA", "8"}, {"GSM", "3"}, {"G729", "18"}};
    const std::string log = b.service.logText();
    // The callee's log must contain an audio media line listing only this codec's payload type
    // plus one other number, for example "m=audio 4000 RTP/AVP 0 101".
    EXPECT_TRUE(std::regex_search(log, std::regex("m=audio \\d+ RTP/AVP " + payloadTypes.at(GetParam()) + " \\d+\\r?\\n")))
        << GetParam();
    // stop returns the service's exit status, which must be 0.
    EXPECT_EQ(0, a.service.stop());
    EXPECT_EQ(0, b.service.stop());
}

// The test runs once for each codec.
INSTANTIATE_TEST_SUITE_P(PJSIPEngine, AudioCallWith, ::testing::Values("PCMU", "PCMA", "GSM", "G729"));

TEST(AudioCall, KeepsItsAudioAcrossADeviceSwitch) {
    W4Test::TempDir dir;
    Kamailio kamailio(dir / "kamailio", Kamailio::Options());
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    Side a(dir, "a", 800);
    Side b(dir, "b", 1300);
    ASSERT_TRUE(a.prepare("PCMU"));
    ASSERT_TRUE(b.prepare("PCMU"));
    a.account = a.service.registeredAccount(a.phone, "alice", kamailio.address());
    b.account = b.service.registeredAccount(b.phone, "bob", kamailio.address());
    ASSERT_FALSE(a.account.empty());
    ASSERT_FALSE(b.account.empty());
    const std::string outgoing = FakeEngineService::unquoted(
        a.service.post(a.account, "dial", R"({"username":"bob","domain":")" + kamailio.address() + "\"}"));
    const std::string event = b.service.waitEvent(R"("name":"incomingCall","objectId":")" + b.account);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(event, match, std::regex(R"re("data":\["(call-\d+)"\])re"))) << event;
    const std::string incoming = match[1];
    EXPECT_EQ("true", b.service.post(incoming, "accept"));
    // Only the callee's accepted state is awaited before the device switch.
    ASSERT_TRUE(W4Test::waitFor([&] { return b.service.get(incoming, "state") == R"("accepted")"; }));

    // B plugs headphones in and switches its playback to them mid-call.
    const std::string phonesWav = (dir / "phones.wav").string();
    // This adds a device with no inputs and one output, which writes to phonesWav; a reply
    // starting with "ok " carries its id after those three characters.
    const std::string added = W4Test::socketCommand(b.socket, "add in=0 out=1 sink=wav:" + phonesWav + " name=Phones");
    ASSERT_EQ(0u, added.find("ok "));
    // waitEvent returns "<no event>" when it times out.
    ASSERT_NE("<no event>", b.service.waitEvent("devicesRefreshed"));
    std::string phones;
    // If several playback devices read "Phones", the last one wins.
    for (const std::string& id : FakeEngineService::idsOf(b.service.get(b.phone, "playbackDevices")))
        if (b.service.get(id, "description") == R"("Phones")")
            phones = id;
    ASSERT_FALSE(phones.empty());
    EXPECT_EQ("true", b.service.post(phones, "activate"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(R"("accepted")", b.service.get(incoming, "state"));
    // Discarding closes phonesWav before it is read; the hangup comes after that.
    EXPECT_EQ("ok", W4Test::socketCommand(b.socket, "sink " + added.substr(3) + " discard"));
    EXPECT_EQ("true", a.service.post(outgoing, "hangup"));

    W4Test::Wav recorded;
    ASSERT_TRUE(W4Test::readWav(phonesWav, recorded));
    auto mono = recorded.mono();
    const std::size_t keep = std::min<std::size_t>(mono.size(), recorded.rate);
    ASSERT_GT(keep, 1000u);
    const std::vector<std::int16_t> last(mono.end() - std::ptrdiff_t(keep), mono.end());
    // The last second on the headphones must still carry the caller's 800 Hz tone after the
    // switch.
    EXPECT_GT(W4Test::tonePower(last, recorded.rate, 800), 0.001);
    EXPECT_EQ(0, a.service.stop());
    EXPECT_EQ(0, b.service.stop());
}
