// The client's media settings reach the "counterpath" engine's SIP helper:
// with silence suppression and echo cancellation off, an accepted call's
// RTP keeps its 50 packets a second through silence and carries a steady
// capture tone at its full level.

#include "W4CpRawCaller.h"
#include "W4RtpCapture.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

using namespace CounterPathSip;

namespace {

int decodeUlaw(std::uint8_t byte) {
    byte = static_cast<std::uint8_t>(~byte);
    const int exponent = (byte >> 4) & 0x07;
    const int magnitude = ((((byte & 0x0f) << 3) + 0x84) << exponent) - 0x84;
    return byte & 0x80 ? -magnitude : magnitude;
}

// The root mean square of the PCMU packets' samples.
double rms(const std::vector<W4Test::RtpPacket>& packets) {
    double sum = 0;
    std::size_t count = 0;
    for (const auto& packet : packets) {
        if (packet.payloadType != 0)
            continue;
        for (std::uint8_t byte : packet.payload) {
            const double sample = decodeUlaw(byte);
            sum += sample * sample;
            ++count;
        }
    }
    return count ? std::sqrt(sum / double(count)) : 0.0;
}

} // namespace

TEST(CounterPathMediaSettings, SilenceSuppressionAndEchoCancellationOffKeepTheAudioWhole) {
    Rig rig(std::map<std::string, std::string>{{"W4_AUDIO_CONTROL_SOCKET", "../audio.sock"}});
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    W4Test::RtpCapture rtp;
    ASSERT_NE(0u, rtp.port());
    rig.rtpPort = rtp.port();
    EXPECT_EQ("true", rig.service.post(rig.phone, "setSilenceSupression", "false"));
    EXPECT_EQ("true", rig.service.post(rig.phone, "setAutoEchoCancellation", "false"));

    const std::string control = (rig.service.dir / "audio.sock.sip-helper").string();
    const std::string list = W4Test::socketCommand(control, "list");
    ASSERT_EQ(0u, list.find("ok ")) << list;
    const std::string device = list.substr(3, list.find(':') - 3);
    ASSERT_EQ("ok", W4Test::socketCommand(control, "source " + device + " silence"));

    Dialog dialog;
    ASSERT_TRUE(rig.call(dialog));
    ASSERT_TRUE(W4Test::waitFor([&] { return !rtp.packets().empty(); }, std::chrono::seconds(10)));

    // Silence: 3 s of it, past the first second, at 50 packets a second. A
    // loaded 2-core host was seen to deliver 96 of the 150, so a third is
    // asked for: with silence suppression on, the stream sends one frame in
    // 5 s of silence at most.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t before = rtp.packets().size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::size_t silent = rtp.packets().size() - before;
    EXPECT_GE(silent, 50u) << "packets in 3 s of silence";

    // A steady tone: its level 0.5 s into it and 2.5 s later.
    ASSERT_EQ("ok", W4Test::socketCommand(control, "source " + device + " sine:440"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::size_t start = rtp.packets().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto packets = rtp.packets();
    const double early = rms(std::vector<W4Test::RtpPacket>(packets.begin() + std::ptrdiff_t(start), packets.end()));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    start = rtp.packets().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    packets = rtp.packets();
    const std::size_t late = packets.size() - start;
    const double level = rms(std::vector<W4Test::RtpPacket>(packets.begin() + std::ptrdiff_t(start), packets.end()));
    // The source's sine is half of full scale: an RMS of about 11600. The
    // tone's last 0.5 s is 25 packets, of which a loaded host delivers a
    // third at least.
    EXPECT_GT(early, 5000.0);
    EXPECT_GT(level, 0.8 * early) << "early " << early;
    EXPECT_GE(late, 9u) << "packets in the tone's last 0.5 s";

    rig.peer.send(rig.inDialog(dialog, "BYE"));
    EXPECT_TRUE(rig.service.inState(dialog.call, "finished"));
    EXPECT_EQ(0, rig.service.stop());
}
