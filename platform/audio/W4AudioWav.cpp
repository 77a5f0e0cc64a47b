// 16-bit PCM WAV files for the devices' capture sources and playback sinks.
#include "W4AudioSystemPrivate.h"

#include <cstring>
#include <fstream>

namespace W4 {
namespace AudioSystem {
namespace Detail {

namespace {

// Stores v little-endian, low byte first, as RIFF requires: 36 becomes the bytes 24 00 00 00.
void put32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Reassembles a little-endian value, so the bytes 24 00 00 00 give 36 again.
std::uint32_t get32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

std::uint16_t get16(const unsigned char* p)
{
    return std::uint16_t(p[0] | (p[1] << 8));
}

} // namespace

WavWriter::~WavWriter()
{
    close();
}

// Writes the 44-byte header at once, with zero data bytes. Its RIFF size is 36 (44 less the 8
// bytes of "RIFF" and the size itself), and 0 at offset 40 is the data size. Stereo at 48000 Hz
// gives a byte rate of 48000 * 2 * 2 = 192000 and a block size of 4. Any file already open is
// finished first.
bool WavWriter::open(const std::string& path, std::uint32_t rate, std::uint32_t channels)
{
    close();
    m_file = std::fopen(path.c_str(), "wb");
    if (!m_file)
        return false;
    m_channels = channels;
    m_dataBytes = 0;
    unsigned char h[44];
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, std::uint16_t(channels));
    put32(h + 24, rate);
    put32(h + 28, rate * channels * 2);
    put16(h + 32, std::uint16_t(channels * 2));
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, 0);
    std::fwrite(h, 1, sizeof(h), m_file);
    std::fflush(m_file);
    return true;
}

// One frame is one 16-bit sample per channel, so 10 stereo frames are 40 bytes. The header is
// patched after every write, so the file stays a valid WAV even if close is never reached.
void WavWriter::write(const std::int16_t* samples, std::size_t frames)
{
    if (!m_file)
        return;
    std::size_t bytes = frames * m_channels * 2;
    std::fwrite(samples, 1, bytes, m_file);
    m_dataBytes += std::uint32_t(bytes);
    updateHeader();
}

// Remembers the end of the file, patches the RIFF size at 4 and the data size at 40, then seeks
// back so the next write appends.
void WavWriter::updateHeader()
{
    unsigned char v[4];
    long end = std::ftell(m_file);
    put32(v, 36 + m_dataBytes);
    std::fseek(m_file, 4, SEEK_SET);
    std::fwrite(v, 1, 4, m_file);
    put32(v, m_dataBytes);
    std::fseek(m_file, 40, SEEK_SET);
    std::fwrite(v, 1, 4, m_file);
    std::fseek(m_file, end, SEEK_SET);
    std::fflush(m_file);
}

void WavWriter::close()
{
    if (m_file) {
        updateHeader();
        std::fclose(m_file);
        m_file = nullptr;
    }
}

// Walks the chunks after the 12-byte RIFF header. The "fmt " chunk must come before "data", and
// only PCM (format 1) at 16 bits is accepted. Samples are decoded little-endian, and false is
// returned when no data chunk follows a usable format.
bool readWav(const std::string& path, std::vector<std::int16_t>& samples, std::uint32_t& channels,
             std::uint32_t& rate)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return false;
    bool haveFormat = false;
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const unsigned char* chunk = bytes.data() + pos;
        std::uint32_t size = get32(chunk + 4);
        std::size_t body = pos + 8;
        // A chunk that claims more than the file holds is cut to the bytes present, so a truncated
        // recording still yields its samples.
        std::size_t avail = std::min<std::size_t>(size, bytes.size() - body);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && avail >= 16) {
            if (get16(chunk + 8) != 1 || get16(chunk + 22) != 16)
                return false;
            channels = get16(chunk + 10);
            rate = get32(chunk + 12);
            haveFormat = channels > 0;
        } else if (std::memcmp(chunk, "data", 4) == 0 && haveFormat) {
            samples.resize(avail / 2);
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = std::int16_t(get16(bytes.data() + body + 2 * i));
            return true;
        }
        // Chunks of odd size are followed by one pad byte, which is skipped.
        pos = body + size + (size & 1);
    }
    return false;
}

} // namespace Detail
} // namespace AudioSystem
} // namespace W4
