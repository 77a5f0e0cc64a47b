// Output units: each running unit has an I/O thread that ticks at its
// device's rate, one device buffer at a time, on the monotonic clock. A tick
// captures from the device's source and calls the input callback (which
// fetches the frames with renderUnit), then pulls the render callback for
// playback and hands the result to the device's sink.
#include "W4AudioSystemPrivate.h"

#include <speex/speex_resampler.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>

namespace W4 {
namespace AudioSystem {

// Component references are pointers to the single constant below, so newUnit checks a component by
// address.
struct ComponentImpl {
    ComponentDescription description;
};

namespace {
const ComponentImpl kDeviceOutputComponent{{Component::OutputType, Component::DeviceOutput, Component::Manufacturer}};
constexpr double kPi = 3.14159265358979323846;

// Describes packed interleaved linear PCM: 16-bit integer or 32-bit float. For example, 2 channels
// of int16 give 4 bytes per frame and packet, and 2 float channels give 8.
StreamFormat pcmFormat(double rate, std::uint32_t channels, bool floatSamples)
{
    StreamFormat f{};
    f.sampleRate = rate;
    f.formatId = Format::LinearPCM;
    f.flags = (floatSamples ? Format::Float : Format::SignedInteger) | Format::Packed;
    f.channelsPerFrame = channels;
    f.bitsPerChannel = floatSamples ? 32 : 16;
    f.bytesPerFrame = f.bytesPerPacket = channels * f.bitsPerChannel / 8;
    f.framesPerPacket = 1;
    return f;
}

// The only client format accepted: signed 16-bit integer, not float, with at least one channel and
// a positive rate.
bool isInt16(const StreamFormat& f)
{
    return f.formatId == Format::LinearPCM && (f.flags & Format::SignedInteger) && !(f.flags & Format::Float) &&
           f.bitsPerChannel == 16 && f.channelsPerFrame > 0 && f.sampleRate > 0;
}

std::int16_t toSample(double v)
{
    v = std::max(-1.0, std::min(1.0, v));
    return std::int16_t(std::lround(v * 32767.0));
}

} // namespace

// The fields down to the callbacks are read and written under mutex. gain is atomic because Volume
// may be set while the I/O thread reads it.
struct UnitImpl {
    std::mutex mutex;
    bool initialized = false;
    bool running = false;
    std::uint32_t inputEnabled = 0;
    // A new unit plays only; capture must be enabled before initializeUnit.
    std::uint32_t outputEnabled = 1;
    ObjectId device = kUnknownObject;
    StreamFormat captureFormat{};  // element 1, output scope (client side)
    StreamFormat playbackFormat{}; // element 0, input scope (client side)
    CallbackSpec render{};
    CallbackSpec input{};
    std::atomic<float> gain{1.0f};

    std::thread thread;
    std::atomic<bool> stop{false};
    // Wakes the I/O thread out of its wait for the next tick when it is to
    // stop, so that stopping does not wait out the rest of a period.
    std::mutex wakeMutex;
    std::condition_variable wake;

    // I/O state: touched by the I/O thread (and renderUnit within it) only.
    Detail::DevicePtr dev;
    std::uint32_t rate = 0, deviceIn = 0, deviceOut = 0, frames = 0;
    std::vector<std::int16_t> capture; // one tick in the client capture format
    std::uint32_t captureFrames = 0;
    bool inInputCallback = false;
    // ~0 differs from any device version, so the first tick always loads the source.
    std::uint64_t sourceVersion = ~0ull;
    Control::Source source;
    double phase = 0.0;
    std::vector<std::int16_t> wav;
    std::uint32_t wavChannels = 1;
    std::size_t wavPos = 0;
    SpeexResamplerState* resampler = nullptr;
    // Resampled frames left over from one tick are kept here for the next.
    std::vector<std::int16_t> playFifo; // client channels, device rate
    std::vector<std::int16_t> pull;
    std::vector<std::int16_t> out;
    double sampleTime = 0.0;

    // A direction with no device channels still gets a one-channel format; initializeUnit refuses
    // to enable that direction. Both client formats are reset to the device's rate.
    void applyDevice(const Detail::Device& d)
    {
        device = d.id;
        captureFormat = pcmFormat(d.spec.rate, d.spec.inputChannels ? d.spec.inputChannels : 1, false);
        playbackFormat = pcmFormat(d.spec.rate, d.spec.outputChannels ? d.spec.outputChannels : 1, false);
    }

    void run();
    void tick();
    void generateCapture(float volume, bool muted, bool alive);
    void renderPlayback(float volume, bool muted, bool alive);
};

ComponentRef findComponent(const ComponentDescription& d)
{
    const auto& k = kDeviceOutputComponent.description;
    if (d.type == k.type && d.subType == k.subType && d.manufacturer == k.manufacturer)
        return &kDeviceOutputComponent;
    return nullptr;
}

// The unit starts on the current default output. If find returns nothing, device stays
// kUnknownObject until CurrentDevice is set.
Status newUnit(ComponentRef component, Unit* unit)
{
    if (component != &kDeviceOutputComponent || !unit)
        return kInvalidParameter;
    auto* u = new UnitImpl();
    auto& s = Detail::System::shared();
    {
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        if (auto d = s.find(s.defaultOutput))
            u->applyDevice(*d);
    }
    *unit = u;
    return kNoError;
}

Status disposeUnit(Unit unit)
{
    if (!unit)
        return kInvalidParameter;
    // The I/O thread is stopped before the resampler and the unit it uses are freed.
    stopUnit(unit);
    if (unit->resampler)
        speex_resampler_destroy(unit->resampler);
    delete unit;
    return kNoError;
}

Status initializeUnit(Unit unit)
{
    if (!unit)
        return kInvalidParameter;
    std::lock_guard<std::mutex> lock(unit->mutex);
    auto d = Detail::System::shared().find(unit->device);
    if (!d)
        return kBadObject;
    // Each enabled direction needs channels on the device; liveness is checked only at start.
    if ((unit->inputEnabled && d->spec.inputChannels == 0) || (unit->outputEnabled && d->spec.outputChannels == 0))
        return kInvalidParameter;
    unit->initialized = true;
    return kNoError;
}

Status uninitializeUnit(Unit unit)
{
    if (!unit)
        return kInvalidParameter;
    // stopUnit locks unit->mutex itself, and std::mutex is not recursive, so it must run before
    // the lock below.
    stopUnit(unit);
    std::lock_guard<std::mutex> lock(unit->mutex);
    unit->initialized = false;
    return kNoError;
}

Status startUnit(Unit unit)
{
    if (!unit)
        return kInvalidParameter;
    std::lock_guard<std::mutex> lock(unit->mutex);
    if (!unit->initialized)
        return kUninitialized;
    if (unit->running)
        return kNoError;
    auto& s = Detail::System::shared();
    {
        std::lock_guard<std::recursive_mutex> systemLock(s.mutex);
        unit->dev = s.find(unit->device);
        if (!unit->dev || !unit->dev->alive || !unit->dev->listed)
            return kBadObject;
        unit->rate = std::uint32_t(unit->dev->spec.rate);
        unit->deviceIn = unit->dev->spec.inputChannels;
        unit->deviceOut = unit->dev->spec.outputChannels;
        unit->frames = unit->dev->bufferFrames();
    }
    if (unit->resampler) {
        speex_resampler_destroy(unit->resampler);
        unit->resampler = nullptr;
    }
    std::uint32_t clientRate = std::uint32_t(unit->playbackFormat.sampleRate);
    // A resampler is built only when the client playback rate differs, for example client 44100 to
    // device 48000, at speex quality 5.
    if (unit->outputEnabled && clientRate != unit->rate) {
        int err = 0;
        unit->resampler = speex_resampler_init(unit->playbackFormat.channelsPerFrame, clientRate, unit->rate, 5, &err);
        if (!unit->resampler)
            return kFormatNotSupported;
    }
    unit->playFifo.clear();
    // Resetting the version makes a restarted unit reload the device's source.
    unit->sourceVersion = ~0ull;
    unit->stop = false;
    unit->running = true;
    // The thread holds a raw pointer; disposeUnit stops and joins it before deleting the unit.
    unit->thread = std::thread([unit] { unit->run(); });
    return kNoError;
}

Status stopUnit(Unit unit)
{
    if (!unit)
        return kInvalidParameter;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(unit->mutex);
        if (!unit->running)
            return kNoError;
        {
            // stop is set under wakeMutex so the I/O thread cannot check the predicate and then
            // miss this notify.
            std::lock_guard<std::mutex> wakeLock(unit->wakeMutex);
            unit->stop = true;
        }
        unit->wake.notify_all();
        unit->running = false;
        // The thread is joined after unit->mutex is released, so a callback on it that locks the
        // unit (setUnitProperty) does not deadlock. A stop from the I/O thread itself detaches
        // instead, because joining itself would throw.
        thread = std::move(unit->thread);
    }
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else if (thread.joinable())
        thread.join();
    return kNoError;
}

Status setUnitProperty(Unit unit, std::uint32_t property, std::uint32_t scope, std::uint32_t element,
                       const void* data, std::uint32_t size)
{
    if (!unit || !data)
        return kInvalidParameter;
    std::lock_guard<std::mutex> lock(unit->mutex);
    switch (property) {
    // Fixed once initialized. Capture is element 1 in the input scope and playback is element 0 in
    // the output scope.
    case UnitProperty::EnableIO: {
        if (size != sizeof(std::uint32_t))
            return kBadPropertySize;
        if (unit->initialized)
            return kIllegalOperation;
        std::uint32_t v;
        std::memcpy(&v, data, sizeof(v));
        if (scope == UnitScope::Input && element == 1)
            unit->inputEnabled = v ? 1 : 0;
        else if (scope == UnitScope::Output && element == 0)
            unit->outputEnabled = v ? 1 : 0;
        else
            return kInvalidParameter;
        return kNoError;
    }
    case UnitProperty::CurrentDevice: {
        if (size != sizeof(ObjectId))
            return kBadPropertySize;
        // Allowed on an initialized but stopped unit. applyDevice replaces both client formats, so
        // formats set earlier are lost.
        if (unit->running)
            return kIllegalOperation;
        ObjectId id;
        std::memcpy(&id, data, sizeof(id));
        auto d = Detail::System::shared().find(id);
        if (!d || !d->listed || !d->alive)
            return kBadObject;
        unit->applyDevice(*d);
        return kNoError;
    }
    case UnitProperty::StreamFormat: {
        if (size != sizeof(StreamFormat))
            return kBadPropertySize;
        if (unit->running)
            return kIllegalOperation;
        StreamFormat f;
        std::memcpy(&f, data, sizeof(f));
        if (!isInt16(f))
            return kFormatNotSupported;
        if (scope == UnitScope::Output && element == 1) {
            auto d = Detail::System::shared().find(unit->device);
            // Capture is never resampled, so its rate must equal the device's; without a device
            // any rate passes. Playback may use any rate and is resampled at start.
            if (d && f.sampleRate != d->spec.rate)
                return kFormatNotSupported; // capture runs at the device's rate
            unit->captureFormat = f;
        } else if (scope == UnitScope::Input && element == 0) {
            unit->playbackFormat = f;
        } else {
            return kIllegalOperation;
        }
        return kNoError;
    }
    case UnitProperty::RenderCallback:
    case UnitProperty::InputCallback: {
        if (size != sizeof(CallbackSpec))
            return kBadPropertySize;
        if (unit->running)
            return kIllegalOperation;
        CallbackSpec spec;
        std::memcpy(&spec, data, sizeof(spec));
        (property == UnitProperty::RenderCallback ? unit->render : unit->input) = spec;
        return kNoError;
    }
    case UnitProperty::Volume: {
        if (size != sizeof(float))
            return kBadPropertySize;
        float v;
        std::memcpy(&v, data, sizeof(v));
        // Written so that NaN fails too, since every comparison with NaN is false. Volume may
        // change while the unit runs.
        if (!(v >= 0.0f && v <= 1.0f))
            return kInvalidParameter;
        unit->gain = v;
        return kNoError;
    }
    default:
        return kUnknownProperty;
    }
}

Status getUnitProperty(Unit unit, std::uint32_t property, std::uint32_t scope, std::uint32_t element, void* data,
                       std::uint32_t* ioSize)
{
    if (!unit || !data || !ioSize)
        return kInvalidParameter;
    std::lock_guard<std::mutex> lock(unit->mutex);
    // The caller's buffer must hold at least n bytes; on success ioSize reports the bytes written.
    auto put = [&](const void* v, std::uint32_t n) {
        if (*ioSize < n)
            return kBadPropertySize;
        std::memcpy(data, v, n);
        *ioSize = n;
        return kNoError;
    };
    auto d = Detail::System::shared().find(unit->device);
    switch (property) {
    case UnitProperty::EnableIO: {
        // The element is ignored, and any scope other than Input reports output.
        std::uint32_t v = scope == UnitScope::Input ? unit->inputEnabled : unit->outputEnabled;
        return put(&v, sizeof(v));
    }
    case UnitProperty::CurrentDevice:
        return put(&unit->device, sizeof(ObjectId));
    case UnitProperty::StreamFormat: {
        StreamFormat f;
        if (scope == UnitScope::Output && element == 1)
            f = unit->captureFormat;
        else if (scope == UnitScope::Input && element == 0)
            f = unit->playbackFormat;
        else if (!d)
            return kBadObject;
        else if (scope == UnitScope::Input && element == 1)
            f = pcmFormat(d->spec.rate, d->spec.inputChannels, true);
        else
            f = pcmFormat(d->spec.rate, d->spec.outputChannels, true);
        return put(&f, sizeof(f));
    }
    case UnitProperty::Latency:
    case UnitProperty::BufferFrameSize: {
        if (!d)
            return kBadObject;
        // With bufferFrames 0 and a rate of 48000, this is 480 frames.
        std::uint32_t v = property == UnitProperty::Latency ? d->spec.latencyFrames : d->bufferFrames();
        return put(&v, sizeof(v));
    }
    case UnitProperty::Volume: {
        float v = unit->gain;
        return put(&v, sizeof(v));
    }
    default:
        return kUnknownProperty;
    }
}

Status renderUnit(Unit unit, std::uint32_t* flags, const TimeStamp* timeStamp, std::uint32_t element,
                  std::uint32_t frames, BufferList* ioData)
{
    if (!unit || !ioData || ioData->count < 1 || !ioData->buffers[0].data)
        return kInvalidParameter;
    // Works only inside the input callback on the I/O thread, and only for element 1; it copies
    // the start of this tick's capture.
    if (!unit->inInputCallback || element != 1)
        return kNotRunning;
    std::uint32_t channels = unit->captureFormat.channelsPerFrame;
    // 480 frames of 2 channels need 1920 bytes; asking for more frames than the tick captured
    // fails.
    std::uint32_t bytes = frames * channels * 2;
    if (frames > unit->captureFrames || ioData->buffers[0].byteSize < bytes)
        return kBadPropertySize;
    std::memcpy(ioData->buffers[0].data, unit->capture.data(), bytes);
    ioData->buffers[0].byteSize = bytes;
    ioData->buffers[0].channels = channels;
    return kNoError;
}

void UnitImpl::run()
{
    using Clock = std::chrono::steady_clock;
    // One period is one device buffer: 480 frames at 48000 Hz is 10 ms.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(frames) / rate));
    auto next = Clock::now();
    while (!stop) {
        tick();
        // Deadlines advance from the start by whole periods, so the time each tick takes does not
        // add drift.
        next += period;
        auto now = Clock::now();
        if (now > next + 5 * period)
            next = now; // fell far behind: do not burst to catch up
        std::unique_lock<std::mutex> wakeLock(wakeMutex);
        // Returns at the deadline, or at once when stopUnit sets stop.
        wake.wait_until(wakeLock, next, [this] { return stop.load(); });
    }
}

void UnitImpl::tick()
{
    auto& s = Detail::System::shared();
    float inVolume, outVolume;
    bool inMuted, outMuted, alive;
    {
        // Device state is copied under the system lock, and the callbacks below run without it.
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        inVolume = dev->spec.inputVolume;
        outVolume = dev->spec.outputVolume;
        inMuted = dev->spec.inputMuted;
        outMuted = dev->spec.outputMuted;
        // A removed device counts as dead: capture is silent and nothing reaches its sink.
        alive = dev->alive && dev->listed;
        if (dev->sourceVersion != sourceVersion) {
            sourceVersion = dev->sourceVersion;
            source = dev->spec.source;
            phase = 0.0;
            wav.clear();
            wavPos = 0;
            std::uint32_t wavRate = 0;
            // A file that fails to read leaves wav empty, so that source captures silence.
            if (source.kind == Control::Source::Kind::WavFile && !Detail::readWav(source.path, wav, wavChannels, wavRate))
                wav.clear();
        }
    }
    // sampleTime grows by one buffer per tick and is not reset by a restart; the host time is the
    // steady clock's raw count.
    TimeStamp ts{sampleTime, std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())};
    std::uint32_t flags = 0;
    if (inputEnabled && input.proc) {
        generateCapture(inVolume, inMuted, alive);
        inInputCallback = true;
        // No buffer is given: the client fetches the frames with renderUnit, allowed only while
        // inInputCallback is set.
        input.proc(input.refCon, &flags, &ts, 1, frames, nullptr);
        inInputCallback = false;
    }
    if (outputEnabled && render.proc)
        renderPlayback(outVolume, outMuted, alive);
    sampleTime += frames;
}

void UnitImpl::generateCapture(float volume, bool muted, bool alive)
{
    const std::uint32_t ch = captureFormat.channelsPerFrame;
    capture.assign(std::size_t(frames) * ch, 0);
    captureFrames = frames;
    // Muted or dead capture still advances the sine phase and the WAV position, at zero gain.
    double gainValue = (muted || !alive) ? 0.0 : volume;
    for (std::uint32_t i = 0; i < frames; ++i) {
        double v = 0.0;
        switch (source.kind) {
        case Control::Source::Kind::Silence:
            break;
        case Control::Source::Kind::Sine:
            v = source.amplitude * std::sin(phase);
            // At 440 Hz and 48000 Hz the phase grows by about 0.0576 radians per frame.
            phase += 2.0 * kPi * source.frequency / rate;
            if (phase > 2.0 * kPi)
                phase -= 2.0 * kPi;
            break;
        case Control::Source::Kind::WavFile:
            if (!wav.empty()) {
                // Only the first channel of each WAV frame is read, at the device rate, and the
                // file loops.
                v = wav[wavPos] / 32768.0;
                wavPos += wavChannels;
                if (wavPos >= wav.size())
                    wavPos = 0;
            }
            break;
        }
        std::int16_t sample = toSample(v * gainValue);
        // One value per frame is copied to every client channel.
        for (std::uint32_t c = 0; c < ch; ++c)
            capture[std::size_t(i) * ch + c] = sample;
    }
}

void UnitImpl::renderPlayback(float volume, bool muted, bool alive)
{
    const std::uint32_t ch = playbackFormat.channelsPerFrame;
    std::uint32_t flags = 0;
    TimeStamp ts{sampleTime, 0};
    // A failing render callback yields a silent pull.
    auto pullClient = [&](std::uint32_t n) {
        pull.assign(std::size_t(n) * ch, 0);
        BufferList list{1, {{ch, n * ch * 2, pull.data()}}};
        if (render.proc(render.refCon, &flags, &ts, 0, n, &list) != kNoError)
            std::fill(pull.begin(), pull.end(), 0);
    };
    if (!resampler) {
        pullClient(frames);
        playFifo.assign(pull.begin(), pull.end());
    } else {
        std::uint32_t clientRate = std::uint32_t(playbackFormat.sampleRate);
        // Client frames are pulled until one tick's worth is resampled. For 480 missing frames
        // from 44100 to 48000: ceil(480*44100/48000) = 441 pulled, room for 441*48000/44100+16 =
        // 496, then trimmed to the frames actually produced. Leftovers wait for the next tick.
        while (playFifo.size() < std::size_t(frames) * ch) {
            std::uint32_t missing = frames - std::uint32_t(playFifo.size() / ch);
            std::uint32_t n = std::uint32_t((std::uint64_t(missing) * clientRate + rate - 1) / rate);
            pullClient(n ? n : 1);
            std::size_t old = playFifo.size();
            spx_uint32_t inLen = n ? n : 1;
            spx_uint32_t outLen = spx_uint32_t(std::uint64_t(inLen) * rate / clientRate + 16);
            playFifo.resize(old + std::size_t(outLen) * ch);
            speex_resampler_process_interleaved_int(resampler, pull.data(), &inLen, playFifo.data() + old, &outLen);
            playFifo.resize(old + std::size_t(outLen) * ch);
        }
    }
    // Device channels from the client's, with the device's volume and the unit's gain.
    double g = (muted ? 0.0 : volume) * gain.load();
    out.assign(std::size_t(frames) * deviceOut, 0);
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (std::uint32_t c = 0; c < deviceOut; ++c) {
            // Device channels beyond the client's take client channel 0, so a mono client fills
            // both sides of a stereo device.
            std::int16_t v = playFifo[std::size_t(i) * ch + (c < ch ? c : 0)];
            out[std::size_t(i) * deviceOut + c] = std::int16_t(std::lround(v * g));
        }
    }
    // The tick is consumed even when the device is dead, keeping the FIFO in step.
    playFifo.erase(playFifo.begin(), playFifo.begin() + std::ptrdiff_t(std::size_t(frames) * ch));
    if (!alive)
        return;
    std::lock_guard<std::mutex> lock(dev->sinkMutex);
    if (dev->spec.sink.kind == Control::Sink::Kind::WavFile && dev->sinkOpenedVersion != dev->sinkVersion) {
        // The version is recorded before opening, so a failed open is not retried until setSink
        // changes it.
        dev->sinkOpenedVersion = dev->sinkVersion;
        dev->sink.open(dev->spec.sink.path, rate, deviceOut);
    }
    if (dev->sink.isOpen())
        dev->sink.write(out.data(), frames);
}

} // namespace AudioSystem
} // namespace W4
