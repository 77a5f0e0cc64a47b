// The packet time a phone takes, on both engines: only what the media
// stream can carry in one packet, and the longest of those is heard.
#include "W4CallServiceFixture.h"
#include "W4RtpCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::SippPeer;
using W4Test::SippRun;
using W4Test::TempDir;

namespace {

class PacketTime : public ::testing::TestWithParam<std::string> {};

std::string outOfRange(const std::string& value) {
    return R"({"details":"the packet time must be from 10 to 180 ms, not )" + value + R"(","what":"Failure"})";
}

} // namespace

// A packet time outside 10 to 180 ms is refused with the range, whichever
// engine, and changes nothing; the ends of the range are taken. On "pjsip"
// a call placed at 180 ms sends its audio in packets of 180 ms: a longer
// time would leave every call silent, its packets too large to send.
TEST_P(PacketTime, OnlyWhatOnePacketCarriesIsTakenAndTheLongestIsHeard) {
    const bool pjsip = GetParam() == "pjsip";
    CallService service;
    ASSERT_EQ(W4Test::Ready, service.ready);
    const std::string phone = FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + GetParam() + R"(","version":"1.4090.0"})"));
    const std::string initial = pjsip ? "20" : "0";
    for (const std::string value : {"0", "9", "181", "189", "200", "1000", "4294967295"}) {
        EXPECT_EQ("false", service.post(phone, "setPtime", value)) << value;
        EXPECT_EQ(outOfRange(value), service.get(phone, "error"));
        EXPECT_EQ(initial, service.get(phone, "ptime")) << value;
    }
    for (const std::string value : {"10", "180"}) {
        EXPECT_EQ("true", service.post(phone, "setPtime", value)) << value;
        EXPECT_EQ(pjsip ? value : initial, service.get(phone, "ptime")) << value;
    }
    if (!pjsip) {
        EXPECT_EQ(0, service.stop());
        return;
    }

    TempDir dir;
    SippPeer registrar(dir.str(), "registrar");
    ASSERT_TRUE(W4Test::startRegistrar(registrar));
    W4Test::RtpCapture capture;
    SippPeer callee(dir.str(), "uas");
    SippRun run;
    run.scenario = "uas-answer.xml";
    run.values["RTP_PORT"] = std::to_string(capture.port());
    ASSERT_TRUE(callee.start(run));
    const std::string account = service.registeredAccount(phone, "alice", registrar.address());
    ASSERT_FALSE(account.empty());
    const std::string call = FakeEngineService::unquoted(
        service.post(account, "dial", R"({"username":"svc","domain":")" + callee.address() + "\"}"));
    ASSERT_TRUE(service.inState(call, "accepted"));
    // PCMU: 8 bytes a millisecond.
    const auto audio = [&] {
        std::vector<size_t> sizes;
        for (const auto& packet : capture.packets())
            if (packet.payloadType == 0)
                sizes.push_back(packet.payload.size());
        return sizes;
    };
    EXPECT_TRUE(W4Test::waitFor([&] { return audio().size() >= 3; }, std::chrono::seconds(10)));
    for (const size_t size : audio())
        EXPECT_EQ(1440u, size);
    EXPECT_EQ("true", service.post(call, "hangup"));
    EXPECT_EQ(0, callee.wait()) << callee.log();
    EXPECT_EQ(0, service.stop());
}

INSTANTIATE_TEST_SUITE_P(Engines, PacketTime, ::testing::Values("pjsip", "counterpath"));
