// Helpers of the audio tests: tone power by the Goertzel filter, WAV files,
// and polling waits.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace W4Test {

// Relative power of frequency f in the samples (0..~1 for a full-scale sine).
inline double tonePower(const std::int16_t* samples, std::size_t count, double rate, double f)
{
    // Empty input returns 0 instead of dividing by zero.
    if (count == 0)
        return 0.0;
    // The Goertzel coefficient 2cos(2πf/rate); f need not fall on a DFT bin.
    const double k = 2.0 * std::cos(2.0 * M_PI * f / rate);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Samples are scaled to the range [-1, 1).
        double s = samples[i] / 32768.0 + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    // For a sine of amplitude A at f, the squared magnitude is about A²·count²/4, so the result is
    // about A². A half-scale tone therefore gives about 0.25, and the tests' 0.1 threshold means
    // an amplitude of roughly 0.32.
    return 4.0 * power / (double(count) * double(count));
}

inline double tonePower(const std::vector<std::int16_t>& samples, double rate, double f)
{
    return tonePower(samples.data(), samples.size(), rate, f);
}

struct Wav {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::vector<std::int16_t> samples; // interleaved
    // The first channel.
    std::vector<std::int16_t> mono() const
    {
        std::vector<std::int16_t> out;
        // Stops at the last complete frame; zero channels gives an empty result.
        for (std::size_t i = 0; channels && i + channels <= samples.size(); i += channels)
            out.push_back(samples[i]);
        return out;
    }
};

inline bool readWav(const std::string& path, Wav& wav)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file; a missing file gives an empty buffer and returns false.
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0)
        return false;
    // Fields are little-endian.
    auto u32 = [&](std::size_t p) { return std::uint32_t(b[p] | (b[p + 1] << 8) | (b[p + 2] << 16) | (b[p + 3] << 24)); };
    auto u16 = [&](std::size_t p) { return std::uint16_t(b[p] | (b[p + 1] << 8)); };
    // Chunks start after the 12-byte RIFF header. The form type in bytes 8 to 11 is not checked.
    std::size_t pos = 12;
    while (pos + 8 <= b.size()) {
        std::uint32_t size = u32(pos + 4);
        if (std::memcmp(&b[pos], "fmt ", 4) == 0) {
            // Within the fmt chunk, channels sit 10 bytes from the chunk start and the rate 12
            // bytes from it.
            wav.channels = u16(pos + 10);
            wav.rate = u32(pos + 12);
        } else if (std::memcmp(&b[pos], "data", 4) == 0) {
            // A data chunk longer than the bytes present is cut to what exists. The bytes are then
            // copied in as 16-bit samples.
            std::size_t n = std::min<std::size_t>(size, b.size() - pos - 8) / 2;
            wav.samples.resize(n);
            std::memcpy(wav.samples.data(), &b[pos + 8], n * 2);
            return true;
        }
        // Chunks are padded to an even size: a size of 7 advances 8 + 7 + 1 = 16 bytes.
        pos += 8 + size + (size & 1);
    }
    return false;
}

// Writes a mono 16-bit PCM file with a 44-byte header.
inline void writeSineWav(const std::string& path, std::uint32_t rate, double f, double seconds, double amplitude = 0.5)
{
    std::size_t n = std::size_t(rate * seconds);
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = std::int16_t(amplitude * 32767.0 * std::sin(2.0 * M_PI * f * double(i) / rate));
    std::ofstream out(path, std::ios::binary);
    auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size is the whole file minus its first 8 bytes: 36 header bytes plus the data.
    put32(std::uint32_t(36 + n * 2));
    out.write("WAVEfmt ", 8);
    // A 16-byte fmt body follows, with format 1 (PCM) and 1 channel.
    put32(16);
    put16(1);
    put16(1);
    put32(rate);
    // The byte rate is rate*2, followed by a block align of 2 and 16 bits per sample.
    put32(rate * 2);
    put16(2);
    put16(16);
    out.write("data", 4);
    put32(std::uint32_t(n * 2));
    out.write(reinterpret_cast<const char*>(s.data()), std::streamsize(n * 2));
}

// Polls until the condition holds or the deadline passes.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return condition();
}

} // namespace W4Test
