// Sample-rate conversion of interleaved 16-bit PCM with speexdsp's resampler.
#include "W4AudioSystem.h"

#include <speex/speex_resampler.h>

#include <cstring>
#include <vector>

namespace W4 {
namespace AudioSystem {

// Per-converter state. The channel count is fixed at creation and is the same on both sides,
// because channels are never remixed.
struct ConverterImpl {
    SpeexResamplerState* state = nullptr;
    std::uint32_t channels = 1;
    std::uint32_t inRate = 0;
    std::uint32_t outRate = 0;
    std::vector<std::int16_t> pending; // input taken from the procedure, not yet converted
};

namespace {
// Accepts only signed 16-bit linear PCM with at least one channel and a rate of at least 1. Other
// fields, such as bytesPerFrame and the Float flag, are not checked.
bool usable(const StreamFormat& f)
{
    return f.formatId == Format::LinearPCM && (f.flags & Format::SignedInteger) && f.bitsPerChannel == 16 &&
           f.channelsPerFrame > 0 && f.sampleRate >= 1.0;
}
} // namespace

Status newConverter(const StreamFormat& source, const StreamFormat& destination, Converter* converter)
{
    if (!converter)
        return kInvalidParameter;
    if (!usable(source) || !usable(destination) || source.channelsPerFrame != destination.channelsPerFrame)
        return kFormatNotSupported;
    auto* c = new ConverterImpl();
    c->channels = source.channelsPerFrame;
    // Rates are truncated to integers, e.g. 44100.9 becomes 44100.
    c->inRate = std::uint32_t(source.sampleRate);
    c->outRate = std::uint32_t(destination.sampleRate);
    int err = 0;
    // Quality 5 on speex's 0–10 scale. If init fails, *converter is left unchanged.
    c->state = speex_resampler_init(c->channels, c->inRate, c->outRate, 5, &err);
    if (!c->state) {
        delete c;
        return kFormatNotSupported;
    }
    *converter = c;
    return kNoError;
}

// Frees both the speex state and the impl; the handle must not be used afterwards.
Status disposeConverter(Converter converter)
{
    if (!converter)
        return kInvalidParameter;
    speex_resampler_destroy(converter->state);
    delete converter;
    return kNoError;
}

// Clears the resampler's history and drops any buffered input, so the next fill starts fresh.
Status resetConverter(Converter converter)
{
    if (!converter)
        return kInvalidParameter;
    speex_resampler_reset_mem(converter->state);
    converter->pending.clear();
    return kNoError;
}

Status fillConverterBuffer(Converter c, ConverterInputProc proc, void* userData, std::uint32_t* ioPackets,
                           BufferList* outData)
{
    if (!c || !proc || !ioPackets || !outData || outData->count < 1 || !outData->buffers[0].data)
        return kInvalidParameter;
    const std::uint32_t wanted = *ioPackets;
    // The first buffer must hold all wanted frames at two bytes per sample, e.g. 160 stereo frames
    // need 640 bytes.
    if (outData->buffers[0].byteSize < wanted * c->channels * 2)
        return kBadPropertySize;
    auto* out = static_cast<std::int16_t*>(outData->buffers[0].data);
    std::uint32_t produced = 0;
    Status status = kNoError;
    while (produced < wanted) {
        if (c->pending.empty()) {
            // Asks for ceil(remaining × inRate / outRate) input frames: 160 output frames at 16000
            // Hz from 48000 Hz input gives 480. The product is computed in 64 bits.
            std::uint32_t request =
                std::uint32_t((std::uint64_t(wanted - produced) * c->inRate + c->outRate - 1) / c->outRate);
            BufferList in{1, {{c->channels, 0, nullptr}}};
            // Always asks for at least one frame, even when rounding would give zero.
            std::uint32_t packets = request ? request : 1;
            status = proc(c, &packets, &in, userData);
            // Stops when the procedure fails, offers no frames or gives no data; frames already
            // produced are kept.
            if (status != kNoError || packets == 0 || !in.buffers[0].data)
                break;
            auto* p = static_cast<const std::int16_t*>(in.buffers[0].data);
            // The input is copied because the procedure's data is valid only until its next call.
            c->pending.assign(p, p + std::size_t(packets) * c->channels);
        }
        // Both lengths are in frames. speex overwrites them with the frames it actually consumed
        // and wrote.
        spx_uint32_t inLen = spx_uint32_t(c->pending.size() / c->channels);
        spx_uint32_t outLen = wanted - produced;
        speex_resampler_process_interleaved_int(c->state, c->pending.data(), &inLen, out + std::size_t(produced) * c->channels,
                                                &outLen);
        // Consumed input is dropped, and any remainder stays for the next pass or the next fill
        // call.
        c->pending.erase(c->pending.begin(), c->pending.begin() + std::ptrdiff_t(std::size_t(inLen) * c->channels));
        produced += outLen;
        // When speex makes no progress, the loop ends instead of spinning.
        if (inLen == 0 && outLen == 0)
            break;
    }
    *ioPackets = produced;
    outData->buffers[0].byteSize = produced * c->channels * 2;
    // An input failure is reported only when nothing was produced; partial output returns
    // kNoError.
    return produced == 0 && status != kNoError ? status : kNoError;
}

} // namespace AudioSystem
} // namespace W4
