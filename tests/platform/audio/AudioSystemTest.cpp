// The audio system on its own: device properties, listeners, output units
// with real-time capture and playback, the converter, and the control socket.
#include <W4AudioSystem.h>
#include <W4AudioSystemControl.h>

#include "W4ToneAnalysis.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace AS = W4::AudioSystem;
namespace Control = W4::AudioSystem::Control;
using W4Test::tonePower;
using W4Test::waitUntil;

namespace {

// Reads a fixed-size property at kMainElement into a zeroed T, passing sizeof(T) as the size. A
// failed read counts as a test failure, but the zero value is still returned.
template <typename T>
T read(AS::ObjectId id, std::uint32_t selector, std::uint32_t scope = AS::Scope::Global)
{
    T value{};
    std::uint32_t size = sizeof(value);
    EXPECT_EQ(AS::kNoError, AS::getProperty(id, {selector, scope, AS::kMainElement}, &size, &value));
    return value;
}

// Asks for the byte size first, then makes room for that many ids. For example, 8 bytes with
// 4-byte ids gives 2 entries. Return codes are ignored, so a failed size query leaves size at 0
// and yields an empty list.
std::vector<AS::ObjectId> deviceList()
{
    std::uint32_t size = 0;
    AS::getPropertySize(AS::kSystemObject, {AS::Property::DeviceList, AS::Scope::Global, 0}, &size);
    std::vector<AS::ObjectId> ids(size / sizeof(AS::ObjectId));
    AS::getProperty(AS::kSystemObject, {AS::Property::DeviceList, AS::Scope::Global, 0}, &size, ids.data());
    return ids;
}

// One entry per changed address, together with the thread that delivered it, so a test can check
// that delivery happened off the test thread.
struct Recorded {
    AS::ObjectId object;
    AS::PropertyAddress address;
    std::thread::id thread;
};

// g_mutex guards g_calls: listener threads append to it while the test thread counts it.
std::mutex g_mutex;
std::vector<Recorded> g_calls;

// Appends one record for each of the n addresses in a batch, so a single notification carrying two
// addresses counts twice.
AS::Status recordListener(AS::ObjectId object, std::uint32_t n, const AS::PropertyAddress* a, void*)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (std::uint32_t i = 0; i < n; ++i)
        g_calls.push_back({object, a[i], std::this_thread::get_id()});
    return AS::kNoError;
}

// Matches on object and selector only, ignoring scope and element, so changes in every scope add
// up together.
std::size_t callsFor(AS::ObjectId object, std::uint32_t selector)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::size_t n = 0;
    for (const auto& c : g_calls)
        n += c.object == object && c.address.selector == selector;
    return n;
}

} // namespace

TEST(AudioSystem, StartsWithOneDuplexDeviceWithControlsAsBothDefaults)
{
    auto ids = deviceList();
    ASSERT_EQ(1u, ids.size());
    AS::ObjectId id = ids[0];
    EXPECT_EQ(id, read<AS::ObjectId>(AS::kSystemObject, AS::Property::DefaultInput));
    EXPECT_EQ(id, read<AS::ObjectId>(AS::kSystemObject, AS::Property::DefaultOutput));
    // The initial device exposes volume and mute in both scopes.
    for (std::uint32_t scope : {AS::Scope::Input, AS::Scope::Output}) {
        EXPECT_TRUE(AS::hasProperty(id, {AS::Property::MasterVolume, scope, 0}));
        EXPECT_TRUE(AS::hasProperty(id, {AS::Property::Mute, scope, 0}));
    }
    EXPECT_EQ(1u, read<std::uint32_t>(id, AS::Property::Alive));
}

TEST(AudioSystem, DescribesDevicesAndRefusesMissingOrRefusedControls)
{
    Control::DeviceSpec spec;
    spec.name = "Speaker";
    spec.inputChannels = 0;
    spec.outputChannels = 2;
    spec.rate = 44100;
    // Judging by the checks below, the first flag enables a volume control and the second enables
    // mute: output volume can be set, while output mute is refused with kUnsupported.
    spec.outputControls = {true, false};
    AS::ObjectId id = Control::addDevice(spec);

    char name[64];
    std::uint32_t size = sizeof(name);
    ASSERT_EQ(AS::kNoError, AS::getProperty(id, {AS::Property::Name, AS::Scope::Global, 0}, &size, name));
    EXPECT_STREQ("Speaker", name);
    EXPECT_EQ(44100.0, read<double>(id, AS::Property::NominalRate));

    // bufferListSize(1) leaves room for a list of one buffer. The same storage is reused for the
    // input-scope read, which reports a count of 0 because the device has no input channels.
    std::vector<unsigned char> config(AS::bufferListSize(1));
    size = std::uint32_t(config.size());
    ASSERT_EQ(AS::kNoError, AS::getProperty(id, {AS::Property::StreamConfiguration, AS::Scope::Output, 0}, &size, config.data()));
    auto* list = reinterpret_cast<AS::BufferList*>(config.data());
    ASSERT_EQ(1u, list->count);
    EXPECT_EQ(2u, list->buffers[0].channels);
    // size is passed by pointer and may have been changed by the first read, so it is reset to the
    // full capacity before the second.
    size = std::uint32_t(config.size());
    ASSERT_EQ(AS::kNoError, AS::getProperty(id, {AS::Property::StreamConfiguration, AS::Scope::Input, 0}, &size, config.data()));
    EXPECT_EQ(0u, list->count);

    float volume = 0.25f;
    std::uint32_t mute = 1;
    EXPECT_EQ(AS::kNoError, AS::setProperty(id, {AS::Property::MasterVolume, AS::Scope::Output, 0}, sizeof(volume), &volume));
    // A write to MasterVolume reads back through VolumeScalar in the same scope, so the two
    // selectors show one value here.
    EXPECT_FLOAT_EQ(0.25f, read<float>(id, AS::Property::VolumeScalar, AS::Scope::Output));
    EXPECT_NE(AS::kNoError, AS::setProperty(id, {AS::Property::Mute, AS::Scope::Output, 0}, sizeof(mute), &mute));
    // The input scope has no channels and no controls, so setting its volume fails.
    EXPECT_NE(AS::kNoError, AS::setProperty(id, {AS::Property::MasterVolume, AS::Scope::Input, 0}, sizeof(volume), &volume));
    EXPECT_EQ(AS::kUnsupported, Control::setMute(id, AS::Scope::Output, true));

    // Once writes are refused, the set returns kIllegalOperation and the earlier 0.25 remains.
    Control::setRefuseWrites(id, true);
    volume = 0.75f;
    EXPECT_EQ(AS::kIllegalOperation,
              AS::setProperty(id, {AS::Property::MasterVolume, AS::Scope::Output, 0}, sizeof(volume), &volume));
    EXPECT_FLOAT_EQ(0.25f, read<float>(id, AS::Property::VolumeScalar, AS::Scope::Output));
}

TEST(AudioSystem, ListenersHearChangesOnTheirOwnThreadWithWildcards)
{
    AS::ObjectId first = deviceList()[0];
    Control::DeviceSpec spec;
    spec.name = "Headset";
    AS::ObjectId headset = Control::addDevice(spec);
    // Drains the notifications from adding the headset before any listener is installed, so the
    // add is not counted below.
    Control::waitForNotifications();

    ASSERT_EQ(AS::kNoError, AS::addListener(AS::kSystemObject, {AS::Property::DeviceList, AS::Scope::Global, 0}, &recordListener, nullptr));
    ASSERT_EQ(AS::kNoError, AS::addListener(AS::kSystemObject, {AS::Property::DefaultInput, AS::Scope::Global, 0}, &recordListener, nullptr));
    // Scope Any with kAnyElement acts as a wildcard: the headset's Alive changes are heard
    // whatever scope or element they carry.
    ASSERT_EQ(AS::kNoError, AS::addListener(headset, {AS::Property::Alive, AS::Scope::Any, AS::kAnyElement}, &recordListener, nullptr));
    ASSERT_EQ(AS::kNoError, AS::addListener(headset, {AS::Property::MasterVolume, AS::Scope::Input, 0}, &recordListener, nullptr));

    // Same value: nothing; another value: one call on the notification thread.
    Control::setVolume(headset, AS::Scope::Input, 1.0f);
    Control::setVolume(headset, AS::Scope::Input, 0.5f);
    // Nobody listens to the output scope, so this change leaves the MasterVolume count at one.
    Control::setVolume(headset, AS::Scope::Output, 0.5f);
    Control::setDefaultInput(headset);
    // Removal fires the headset's Alive listener and the system's DeviceList listener once each,
    // and moves the default input off the removed device.
    Control::removeDevice(headset);
    // Waits until every queued notification has been delivered, so the counts below are final.
    Control::waitForNotifications();

    EXPECT_EQ(1u, callsFor(headset, AS::Property::MasterVolume));
    EXPECT_EQ(1u, callsFor(headset, AS::Property::Alive));
    EXPECT_EQ(1u, callsFor(AS::kSystemObject, AS::Property::DeviceList));
    EXPECT_EQ(2u, callsFor(AS::kSystemObject, AS::Property::DefaultInput)); // to the headset and back
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Every recorded call came from a thread other than the test's own.
        for (const auto& c : g_calls)
            EXPECT_NE(std::this_thread::get_id(), c.thread);
    }
    EXPECT_EQ(first, read<AS::ObjectId>(AS::kSystemObject, AS::Property::DefaultInput));
    // A removed id still answers reads, with Alive set to 0.
    EXPECT_EQ(0u, read<std::uint32_t>(headset, AS::Property::Alive));
    EXPECT_EQ(1u, deviceList().size());

    // Removed listeners hear nothing more.
    ASSERT_EQ(AS::kNoError, AS::removeListener(AS::kSystemObject, {AS::Property::DeviceList, AS::Scope::Global, 0}, &recordListener, nullptr));
    // Adding a device would fire DeviceList, so a count still at one shows that the removed
    // listener stays silent.
    Control::addDevice(spec);
    Control::waitForNotifications();
    EXPECT_EQ(1u, callsFor(AS::kSystemObject, AS::Property::DeviceList));
    // A second removal of the same listener fails because it is no longer registered.
    EXPECT_NE(AS::kNoError, AS::removeListener(AS::kSystemObject, {AS::Property::DeviceList, AS::Scope::Global, 0}, &recordListener, nullptr));
}

namespace {

// State shared by the test thread and the unit's callbacks. captured is guarded by mutex; phase,
// toneHz and clientRate are used only by the render callback while the unit runs.
struct UnitProbe {
    AS::Unit unit = nullptr;
    std::mutex mutex;
    std::vector<std::int16_t> captured;
    double phase = 0;
    double toneHz = 0;
    // Matches the 16000 Hz playback format the test sets on the unit's input scope.
    double clientRate = 16000;
};

// Pulls the captured frames itself through renderUnit into a mono int16 buffer of frames*2 bytes,
// and appends them only if that render succeeds. It returns kNoError either way.
AS::Status onInput(void* refCon, std::uint32_t* flags, const AS::TimeStamp* ts, std::uint32_t bus, std::uint32_t frames,
                   AS::BufferList*)
{
    auto* probe = static_cast<UnitProbe*>(refCon);
    std::vector<std::int16_t> data(frames);
    AS::BufferList list{1, {{1, frames * 2, data.data()}}};
    if (AS::renderUnit(probe->unit, flags, ts, bus, frames, &list) == AS::kNoError) {
        std::lock_guard<std::mutex> lock(probe->mutex);
        probe->captured.insert(probe->captured.end(), data.begin(), data.end());
    }
    return AS::kNoError;
}

// Writes a half-scale sine of toneHz into the first buffer as mono. At 700 Hz and 16000 Hz, phase
// advances by 2π·700/16000 ≈ 0.275 rad per frame.
AS::Status onRender(void* refCon, std::uint32_t*, const AS::TimeStamp*, std::uint32_t, std::uint32_t frames,
                    AS::BufferList* io)
{
    auto* probe = static_cast<UnitProbe*>(refCon);
    auto* out = static_cast<std::int16_t*>(io->buffers[0].data);
    for (std::uint32_t i = 0; i < frames; ++i) {
        out[i] = std::int16_t(0.5 * 32767 * std::sin(probe->phase));
        probe->phase += 2 * M_PI * probe->toneHz / probe->clientRate;
    }
    return AS::kNoError;
}

// Builds a packed signed 16-bit linear PCM format. For example, 2 channels give 4 bytes per frame
// and per packet.
AS::StreamFormat int16(double rate, std::uint32_t channels)
{
    AS::StreamFormat f{};
    f.sampleRate = rate;
    f.formatId = AS::Format::LinearPCM;
    f.flags = AS::Format::SignedInteger | AS::Format::Packed;
    f.framesPerPacket = 1;
    f.channelsPerFrame = channels;
    f.bitsPerChannel = 16;
    f.bytesPerFrame = f.bytesPerPacket = 2 * channels;
    return f;
}

} // namespace

TEST(AudioSystem, UnitCapturesTheSourceAndPlaysIntoTheSinkAtTheDeviceRate)
{
    std::string sink = ::testing::TempDir() + "unit_sink.wav";
    Control::DeviceSpec spec;
    spec.name = "Loop";
    spec.rate = 48000;
    spec.inputChannels = 1;
    spec.outputChannels = 2;
    spec.source.kind = Control::Source::Kind::Sine;
    spec.source.frequency = 1000;
    spec.sink.kind = Control::Sink::Kind::WavFile;
    spec.sink.path = sink;
    AS::ObjectId id = Control::addDevice(spec);

    UnitProbe probe;
    probe.toneHz = 700;
    AS::ComponentRef component = AS::findComponent({AS::Component::OutputType, AS::Component::DeviceOutput, AS::Component::Manufacturer});
    ASSERT_NE(nullptr, component);
    ASSERT_EQ(AS::kNoError, AS::newUnit(component, &probe.unit));
    std::uint32_t on = 1;
    // Element 1 is the capture side and element 0 the playback side, as the format settings below
    // also use them; this call enables capture.
    ASSERT_EQ(AS::kNoError, AS::setUnitProperty(probe.unit, AS::UnitProperty::EnableIO, AS::UnitScope::Input, 1, &on, sizeof(on)));
    ASSERT_EQ(AS::kNoError, AS::setUnitProperty(probe.unit, AS::UnitProperty::CurrentDevice, AS::UnitScope::Global, 0, &id, sizeof(id)));
    AS::StreamFormat capture = int16(48000, 1), playback = int16(16000, 1);
    // The capture side must use the device's 48000 Hz rate: 16000 Hz is refused with
    // kFormatNotSupported.
    EXPECT_EQ(AS::kFormatNotSupported,
              AS::setUnitProperty(probe.unit, AS::UnitProperty::StreamFormat, AS::UnitScope::Output, 1, &playback, sizeof(playback)));
    ASSERT_EQ(AS::kNoError, AS::setUnitProperty(probe.unit, AS::UnitProperty::StreamFormat, AS::UnitScope::Output, 1, &capture, sizeof(capture)));
    // Playback does accept 16000 Hz mono, so the unit converts it to the 48000 Hz stereo device.
    ASSERT_EQ(AS::kNoError, AS::setUnitProperty(probe.unit, AS::UnitProperty::StreamFormat, AS::UnitScope::Input, 0, &playback, sizeof(playback)));
    AS::CallbackSpec input{&onInput, &probe}, render{&onRender, &probe};
    ASSERT_EQ(AS::kNoError, AS::setUnitProperty(probe.unit, AS::UnitProperty::InputCallback, AS::UnitScope::Global, 0, &input, sizeof(input)));
    ASSERT_EQ(AS::kNoError, AS::setUnitProperty(probe.unit, AS::UnitProperty::RenderCallback, AS::UnitScope::Input, 0, &render, sizeof(render)));
    ASSERT_EQ(AS::kNoError, AS::initializeUnit(probe.unit));
    ASSERT_EQ(AS::kNoError, AS::startUnit(probe.unit));
    // 24000 samples at 48000 Hz mono is half a second of capture. waitUntil gives up after its 10
    // s default.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(probe.mutex);
        return probe.captured.size() >= 24000;
    }));
    // The unit is stopped and disposed before captured is read. flushSink makes the WAV complete
    // on disk before readWav opens it.
    ASSERT_EQ(AS::kNoError, AS::stopUnit(probe.unit));
    AS::disposeUnit(probe.unit);
    Control::flushSink(id);

    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        // The last 9600 samples are 0.2 s at 48000 Hz. The source's 1000 Hz must be strong there,
        // and the 700 Hz being played must not leak into the capture.
        std::vector<std::int16_t> tail(probe.captured.end() - 9600, probe.captured.end());
        EXPECT_GT(tonePower(tail, 48000, 1000), 0.1);
        EXPECT_LT(tonePower(tail, 48000, 700), 0.01);
    }
    W4Test::Wav wav;
    ASSERT_TRUE(W4Test::readWav(sink, wav));
    // The sink records at the device's 48000 Hz in 2 channels, so the 16000 Hz render was
    // resampled on the way out.
    EXPECT_EQ(48000u, wav.rate);
    EXPECT_EQ(2u, wav.channels);
    // Only the first channel is checked: it must carry the played 700 Hz and not the source's 1000
    // Hz.
    auto mono = wav.mono();
    ASSERT_GT(mono.size(), 9600u);
    std::vector<std::int16_t> tail(mono.end() - 9600, mono.end());
    EXPECT_GT(tonePower(tail, 48000, 700), 0.1);
    EXPECT_LT(tonePower(tail, 48000, 1000), 0.01);
}

namespace {
struct Feed {
    std::vector<std::int16_t> input;
    std::size_t pos = 0;
};
// Hands the converter up to *packets samples taken directly from input at pos. For example, 48000
// samples with 1024 asked at pos 47500 yields 500. Once input runs out it returns 0 packets, which
// ends the data. The pointer it hands over refers into input, so feed must outlive the conversion.
AS::Status feedProc(AS::Converter, std::uint32_t* packets, AS::BufferList* data, void* user)
{
    auto* feed = static_cast<Feed*>(user);
    std::uint32_t n = std::min<std::uint32_t>(*packets, std::uint32_t(feed->input.size() - feed->pos));
    data->buffers[0].data = feed->input.data() + feed->pos;
    data->buffers[0].byteSize = n * 2;
    feed->pos += n;
    *packets = n;
    return AS::kNoError;
}
} // namespace

TEST(AudioSystem, ConverterKeepsTheToneAcrossRates)
{
    AS::Converter converter = nullptr;
    ASSERT_EQ(AS::kNoError, AS::newConverter(int16(48000, 1), int16(16000, 1), &converter));
    Feed feed;
    // One second of 1000 Hz at amplitude 16000, about half of full scale.
    for (int i = 0; i < 48000; ++i)
        feed.input.push_back(std::int16_t(16000 * std::sin(2 * M_PI * 1000 * i / 48000.0)));
    std::vector<std::int16_t> out(16000);
    // packets goes in as the output capacity of 16000 frames and comes back as the number
    // produced. Just over 15900 is accepted, leaving slack for the resampler.
    std::uint32_t packets = 16000;
    AS::BufferList list{1, {{1, std::uint32_t(out.size() * 2), out.data()}}};
    ASSERT_EQ(AS::kNoError, AS::fillConverterBuffer(converter, &feedProc, &feed, &packets, &list));
    EXPECT_GT(packets, 15900u);
    // Samples 8000 to 15000 skip the start-up of the filter and the possibly short end.
    std::vector<std::int16_t> tail(out.begin() + 8000, out.begin() + 15000);
    EXPECT_GT(tonePower(tail, 16000, 1000), 0.1);
    // Converting mono to stereo is refused.
    EXPECT_NE(AS::kNoError, AS::newConverter(int16(48000, 1), int16(16000, 2), &converter));
    AS::disposeConverter(converter);
}

TEST(AudioSystem, ControlSocketIsOwnerOnlyAndFiresListeners)
{
    // The name includes the pid, and any stale file is unlinked, so an old socket cannot be
    // mistaken for a new one.
    std::string path = ::testing::TempDir() + "w4audio-" + std::to_string(::getpid()) + ".sock";
    ::unlink(path.c_str());
    ::setenv("W4_AUDIO_CONTROL_SOCKET", path.c_str(), 1);
    // The socket must exist right after this addListener, so the variable has to be set before it.
    ASSERT_EQ(AS::kNoError, AS::addListener(AS::kSystemObject, {AS::Property::DeviceList, AS::Scope::Global, 0}, &recordListener, nullptr));

    struct stat st{};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The permission bits must be exactly 0600, owner read and write.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    // Sends one line, then reads one byte at a time up to the newline, which is dropped. End of
    // stream ends the reply early.
    auto ask = [fd](const std::string& line) {
        std::string out = line + "\n";
        EXPECT_EQ(ssize_t(out.size()), ::write(fd, out.data(), out.size()));
        std::string reply;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n')
            reply += c;
        return reply;
    };
    // Options are key=value pairs, and name takes the rest of the line, spaces included. A success
    // reply is "ok " followed by the new id.
    std::string added = ask("add in=1 out=0 rate=16000 controls=volume name=USB Mic");
    // rfind(…, 0) == 0 serves as a prefix test.
    ASSERT_EQ(0u, added.rfind("ok ", 0)) << added;
    AS::ObjectId id = AS::ObjectId(std::stoul(added.substr(3)));
    // The list line for the new device holds its input and output channel counts, its rate and its
    // name, ending with '|'.
    EXPECT_NE(std::string::npos, ask("list").find(":1:0:16000:USB Mic|"));
    EXPECT_EQ("ok", ask("volume " + std::to_string(id) + " in 0.5"));
    // Mute is refused because the device was added with a volume control only.
    EXPECT_NE("ok", ask("mute " + std::to_string(id) + " in 1"));
    EXPECT_EQ("ok", ask("remove " + std::to_string(id)));
    EXPECT_EQ(0u, ask("bogus").rfind("error", 0));
    ::close(fd);

    Control::waitForNotifications();
    // The volume set over the socket can still be read after the device's removal.
    EXPECT_FLOAT_EQ(0.5f, read<float>(id, AS::Property::MasterVolume, AS::Scope::Input));
    // DeviceList is heard twice: once for the add and once for the remove.
    EXPECT_EQ(2u, callsFor(AS::kSystemObject, AS::Property::DeviceList));
    ::unlink(path.c_str());
}
