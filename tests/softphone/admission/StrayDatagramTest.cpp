// A datagram from nowhere at the RTP port of an outgoing call that rings
// (its media not started) slows nothing down: OPTIONS round trips to the
// service stay as they were. The engine "pjsip" only: the counterpath
// engine places no calls.
#include "W4AdmissionRig.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

using Admission::Rig;
using Admission::Socket;
using Admission::copied;
using Clock = std::chrono::steady_clock;

namespace {

// The median of the round trips of OPTIONS sent one after another.
std::chrono::microseconds optionsRoundTrip(const Socket& probe, unsigned servicePort, const std::string& tag) {
    std::vector<std::chrono::microseconds> trips;
    for (int i = 0; i < 21; ++i) {
        const std::string branch = "z9hG4bK" + tag + std::to_string(i);
        // Each branch is unique to its trip and tag, and doubles as the Call-ID, so that receive
        // matches this answer and never a late answer to an earlier probe.
        const std::string request = "OPTIONS sip:127.0.0.1:" + std::to_string(servicePort) + " SIP/2.0\r\n" +
                                    "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(probe.port) + ";branch=" + branch +
                                    ";rport\r\nFrom: <sip:probe@127.0.0.1>;tag=p\r\nTo: <sip:127.0.0.1>\r\n" +
                                    "Call-ID: " + branch + "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n" +
                                    "Content-Length: 0\r\n\r\n";
        const auto sent = Clock::now();
        probe.send(servicePort, request);
        // A probe unanswered within 2 s counts as 2 s, so a silent service raises the median
        // instead of shrinking the sample.
        if (probe.receive(branch, std::chrono::seconds(2)).empty())
            trips.push_back(std::chrono::seconds(2));
        else
            trips.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent));
        // The short pause keeps the probes one after another rather than queued behind each other.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::sort(trips.begin(), trips.end());
    // With 21 trips, size() / 2 is 10: ten sorted trips lie below it and ten above, so a few slow
    // outliers on a loaded machine do not move the median.
    return trips[trips.size() / 2];
}

} // namespace

TEST(StrayDatagram, AtARingingCallsRtpPortLeavesOptionsRoundTripsAsTheyWere) {
    Rig rig("pjsip");
    ASSERT_TRUE(rig.ready()) << rig.service.ready;
    Socket callee;
    ASSERT_NE(0u, callee.port);
    // "null" means the dial placed no call.
    const std::string call = W4Test::FakeEngineService::unquoted(rig.service.post(
        rig.account, "dial", R"({"username":"bob","domain":"127.0.0.1:)" + std::to_string(callee.port) + "\"}"));
    ASSERT_NE("null", call);
    const std::string invite = callee.receive("INVITE sip:", std::chrono::seconds(10));
    ASSERT_FALSE(invite.empty());
    std::smatch media;
    // The offer's audio port is the port the stray datagram is sent to.
    ASSERT_TRUE(std::regex_search(invite, media, std::regex(R"(m=audio (\d+) )"))) << invite;
    const unsigned rtpPort = std::stoul(media[1]);
    std::smatch via;
    ASSERT_TRUE(std::regex_search(invite, via, std::regex(R"(Via: SIP/2.0/UDP 127\.0\.0\.1:(\d+))"))) << invite;
    // The service's SIP port, taken from the INVITE's Via, is where the 180 and the OPTIONS probes
    // go.
    const unsigned servicePort = std::stoul(via[1]);
    std::string toLine = copied(invite, "To");
    // The To line ends with CRLF, so the tag goes in two characters before its end.
    toLine.insert(toLine.size() - 2, ";tag=callee");
    callee.send(servicePort, "SIP/2.0 180 Ringing\r\n" + copied(invite, "Via") + copied(invite, "From") + toLine +
                                 copied(invite, "Call-ID") + copied(invite, "CSeq") +
                                 "Contact: <sip:bob@127.0.0.1:" + std::to_string(callee.port) +
                                 ">\r\nContent-Length: 0\r\n\r\n");
    // The probes start only once the call rings, with its media not yet started.
    ASSERT_TRUE(W4Test::waitFor([&] { return rig.service.get(call, "state") == R"("ringing")"; }));

    Socket probe;
    const auto before = optionsRoundTrip(probe, servicePort, "before");
    Socket stranger;
    // The length 17 is passed because the literal holds NUL bytes, at which the string would
    // otherwise end.
    stranger.send(rtpPort, std::string("\x80\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01stray", 17));
    // The pause lets the service take in the datagram before the second measurement.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto after = optionsRoundTrip(probe, servicePort, "after");
    // The median after the datagram must stay under 20 ms, and within 10 ms of the median before
    // it.
    EXPECT_LT(after.count(), 20000) << "before " << before.count() << " us, after " << after.count() << " us";
    EXPECT_LT(after.count(), before.count() + 10000) << "before " << before.count() << " us";
    EXPECT_EQ(R"("ringing")", rig.service.get(call, "state"));
    EXPECT_EQ("true", rig.service.post(call, "decline"));
}
