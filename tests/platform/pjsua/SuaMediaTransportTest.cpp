// The media-transport hook with real calls over loopback, and the port probe.
#include "W4SuaTestSupport.h"

#include <pjsua-lib/pjsua_internal.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using W4Test::Pjsua;
using W4Test::PjsuaLog;
using W4Test::PjsuaOptions;

namespace {

PjsuaOptions nullSound()
{
    PjsuaOptions options;
    options.audioExtension = false;
    options.advancePort = false;
    return options;
}

unsigned rtpPortOf(pjmedia_transport* tp)
{
    pjmedia_transport_info info;
    pjmedia_transport_info_init(&info);
    pjmedia_transport_get_info(tp, &info);
    return pj_sockaddr_get_port(&info.sock_info.rtp_addr_name);
}

std::vector<unsigned> callRtpPorts()
{
    std::vector<unsigned> ports;
    pjsua_call_id ids[8];
    unsigned count = 8;
    pjsua_enum_calls(ids, &count);
    for (unsigned i = 0; i < count; ++i) {
        pjmedia_transport_info info;
        pjmedia_transport_info_init(&info);
        if (pjsua_call_get_med_transport_info(ids[i], 0, &info) == PJ_SUCCESS)
            ports.push_back(pj_sockaddr_get_port(&info.sock_info.rtp_addr_name));
    }
    return ports;
}

// Copied out: the buffer does not have the alignment of the type.
std::optional<pjmedia_srtp_info> srtpInfo(const pjmedia_transport_info& info)
{
    for (unsigned i = 0; i < info.specific_info_cnt; ++i) {
        if (info.spc_info[i].type == PJMEDIA_TRANSPORT_TYPE_SRTP) {
            pjmedia_srtp_info srtp;
            std::memcpy(&srtp, info.spc_info[i].buffer, sizeof(srtp));
            return srtp;
        }
    }
    return std::nullopt;
}

// The first port of a window of 'count' UDP ports that are free now (tests
// run in parallel, also in other worktrees: no fixed ports). Even, as pjsua
// keeps RTP on even ports.
bool rangeFree(unsigned first, unsigned count)
{
    bool free = true;
    for (unsigned port = first; port < first + count && free; ++port) {
        int sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(std::uint16_t(port));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        free = bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(sock);
    }
    return free;
}

unsigned freeRange(unsigned count)
{
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<unsigned> pick(20000 / 2, 60000 / 2);
    for (int attempt = 0; attempt < 500; ++attempt) {
        unsigned first = pick(random) * 2;
        if (rangeFree(first, count))
            return first;
    }
    ADD_FAILURE() << "no free window of " << count << " UDP ports";
    return 40000;
}

// A UDP socket that holds a loopback port for the test's duration.
struct BusyPort {
    explicit BusyPort(unsigned port)
    {
        pj_sock_socket(pj_AF_INET(), pj_SOCK_DGRAM(), 0, &sock);
        pj_sockaddr addr;
        pj_str_t host = pj_str(const_cast<char*>("127.0.0.1"));
        pj_sockaddr_init(pj_AF_INET(), &addr, &host, pj_uint16_t(port));
        bound = pj_sock_bind(sock, &addr, pj_sockaddr_get_len(&addr)) == PJ_SUCCESS;
    }
    ~BusyPort() { pj_sock_close(sock); }
    pj_sock_t sock = PJ_INVALID_SOCKET;
    bool bound = false;
};

// A transport on a free port, optionally in SRTP.
pjmedia_transport* baseTransport(pjmedia_srtp_use srtp)
{
    pjmedia_transport* udp = nullptr;
    pj_str_t host = pj_str(const_cast<char*>("127.0.0.1"));
    EXPECT_EQ(PJ_SUCCESS,
              pjmedia_transport_udp_create3(pjsua_get_pjmedia_endpt(), pj_AF_INET(), "base", &host, freeRange(2), 0, &udp));
    if (srtp == PJMEDIA_SRTP_DISABLED)
        return udp;
    pjmedia_srtp_setting setting;
    pjmedia_srtp_setting_default(&setting);
    setting.close_member_tp = PJ_TRUE;
    setting.use = srtp;
    pjmedia_transport* adapter = nullptr;
    EXPECT_EQ(PJ_SUCCESS, pjmedia_transport_srtp_create(pjsua_get_pjmedia_endpt(), udp, &setting, &adapter));
    return adapter;
}

} // namespace

TEST(SuaMediaTransport, AccountWithoutRangeKeepsPjsuaTransportSilently)
{
    Pjsua pjsua(nullSound());
    pjsua_acc_id acc = pjsua.addAccount(0, 0);
    pjsua.callSelf(acc);
    EXPECT_FALSE(PjsuaLog::shared().contains("w4medtrsp", "RTP socket reachable at"));
    EXPECT_EQ(2u, callRtpPorts().size());
    Pjsua::hangupAll();
}

TEST(SuaMediaTransport, CallsBindInsideTheRangeAndReplacedTransportsSkipBusyPorts)
{
    Pjsua pjsua(nullSound());
    const unsigned first = freeRange(10);
    pjsua_acc_id acc = pjsua.addAccount(first, 10);
    pjsua_call_id call = pjsua.callSelf(acc);
    for (unsigned port : callRtpPorts()) {
        EXPECT_GE(port, first);
        EXPECT_LT(port, first + 10);
    }
    EXPECT_TRUE(PjsuaLog::shared().contains("w4medtrsp", "RTP socket reachable at 127.0.0.1:"));

    // pjsua's own choice outside the window is replaced by the first free
    // pair inside it; ports in use (the call's and ours) are skipped.
    std::vector<unsigned> used = callRtpPorts();
    unsigned expected = first;
    auto taken = [&](unsigned p) { return std::find(used.begin(), used.end(), p) != used.end(); };
    while (taken(expected))
        expected += 2;
    BusyPort busy(expected + 1); // the RTCP half of the first free pair
    ASSERT_TRUE(busy.bound);
    expected += 2;
    while (taken(expected))
        expected += 2;

    pjmedia_transport* base = baseTransport(PJMEDIA_SRTP_DISABLED);
    ASSERT_NE(first, rtpPortOf(base));
    pjmedia_transport* result = on_create_media_transport_callback(call, 0, base, 0);
    ASSERT_NE(base, result);
    pjmedia_transport_info info;
    pjmedia_transport_info_init(&info);
    pjmedia_transport_get_info(result, &info);
    EXPECT_EQ(expected, pj_sockaddr_get_port(&info.sock_info.rtp_addr_name));
    EXPECT_EQ(expected + 1, pj_sockaddr_get_port(&info.sock_info.rtcp_addr_name));
    EXPECT_FALSE(srtpInfo(info));
    pjmedia_transport_close(result);
    Pjsua::hangupAll();
}

TEST(SuaMediaTransport, ReplacementOfAnSrtpTransportIsWrappedWithTheStrongerUsage)
{
    Pjsua pjsua(nullSound());
    const unsigned first = freeRange(10);
    pjsua_acc_id acc = pjsua.addAccount(first, 10, PJMEDIA_SRTP_MANDATORY);
    pjsua_call_id call = pjsua.callSelf(acc);
    pjmedia_transport_info callInfo;
    pjmedia_transport_info_init(&callInfo);
    ASSERT_EQ(PJ_SUCCESS, pjsua_call_get_med_transport_info(call, 0, &callInfo));
    const std::optional<pjmedia_srtp_info> callSrtp = srtpInfo(callInfo);
    ASSERT_TRUE(callSrtp);
    EXPECT_TRUE(callSrtp->active);

    pjmedia_transport* base = baseTransport(PJMEDIA_SRTP_MANDATORY);
    pjmedia_transport* result = on_create_media_transport_callback(call, 0, base, 0);
    ASSERT_NE(base, result);
    pjmedia_transport_info info;
    pjmedia_transport_info_init(&info);
    pjmedia_transport_get_info(result, &info);
    const std::optional<pjmedia_srtp_info> srtp = srtpInfo(info);
    ASSERT_TRUE(srtp);
    EXPECT_EQ(PJMEDIA_SRTP_MANDATORY, srtp->use);
    unsigned port = pj_sockaddr_get_port(&info.sock_info.rtp_addr_name);
    EXPECT_GE(port, first);
    EXPECT_LT(port, first + 10);
    EXPECT_TRUE(PjsuaLog::shared().contains("SRTP usage:2"));
    pjmedia_transport_close(result);
    Pjsua::hangupAll();
}

TEST(SuaMediaTransport, SequentialCallsStayInsideASmallRange)
{
    // With a window of two pairs, pjsua's own allocation walks past it on
    // later calls; the hook brings every call back inside, and pjsua tears
    // the replaced transports down cleanly.
    Pjsua pjsua(nullSound());
    const unsigned first = freeRange(4);
    pjsua_acc_id acc = pjsua.addAccount(first, 4);
    for (int round = 0; round < 3; ++round) {
        pjsua.callSelf(acc);
        for (unsigned port : callRtpPorts()) {
            EXPECT_GE(port, first);
            EXPECT_LT(port, first + 4);
        }
        Pjsua::hangupAll();
        // The ended calls' sockets close after the calls are gone (later
        // still under the sanitizers): the next call needs them closed.
        W4Test::waitUntil([&] { return rangeFree(first, 4); });
    }
    // At least one transport of pjsua's was replaced (pjsua always wraps its
    // transports in an SRTP adapter, here with SRTP disabled, and so does the hook).
    EXPECT_TRUE(PjsuaLog::shared().contains("w4medtrsp", "SRTP usage:0"));
}

TEST(SuaMediaTransport, AllPairsBusyKeepsPjsuaTransport)
{
    // Range 2 gives one pair. pjsua puts the answering leg on the next pair,
    // outside the window; the first pair is the calling leg's, so the hook
    // finds nothing free and the call goes on with pjsua's transport.
    Pjsua pjsua(nullSound());
    const unsigned first = freeRange(2);
    pjsua_acc_id acc = pjsua.addAccount(first, 2);
    pjsua.callSelf(acc);
    auto ports = callRtpPorts();
    ASSERT_EQ(2u, ports.size());
    EXPECT_TRUE(std::find(ports.begin(), ports.end(), first) != ports.end());
    EXPECT_TRUE(PjsuaLog::shared().contains("w4medtrsp", "Unable to find appropriate RTP/RTCP ports combination"));
    EXPECT_TRUE(PjsuaLog::shared().contains("w4medtrsp", "Unable to create RTP/RTCP socket"));
    Pjsua::hangupAll();
}

TEST(SuaMediaTransport, PortProbeTellsBusyFromFree)
{
    Pjsua pjsua(nullSound());
    const unsigned first = freeRange(3);
    BusyPort busy(first);
    ASSERT_TRUE(busy.bound);
    bool inUse = false;
    EXPECT_EQ(PJ_SUCCESS, net_is_port_used(pj_AF_INET(), pj_SOCK_DGRAM(), first, &inUse, 0));
    EXPECT_TRUE(inUse);
    EXPECT_EQ(PJ_SUCCESS, net_is_port_used(pj_AF_INET(), pj_SOCK_DGRAM(), first + 2, &inUse, 0));
    EXPECT_FALSE(inUse);
    EXPECT_TRUE(PjsuaLog::shared().contains("Is port:" + std::to_string(first) + " in use? Yes"));
}

TEST(SuaMediaTransport, SharedPoolsLiveUntilTheLastOwner)
{
    Pjsua pjsua(nullSound());
    w4sua_pool pool = w4sua_pool_create("shared", 256, 256);
    ASSERT_TRUE(pool);
    auto* bytes = static_cast<unsigned char*>(w4sua_pool_zalloc(pool, 64));
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ(0, bytes[0] | bytes[63]);
    w4sua_pool other = pool;
    w4sua_pool_release(pool);
    EXPECT_FALSE(pool);
    EXPECT_EQ(1, other.use_count());
    w4sua_pool_reset(other);
    w4sua_pool_release(other);
}
