// Messages to a host name leave in the order pjsip made them, whatever order
// the lookups finish in, and a name is not looked up again for every
// transaction. pjsua runs in the test's process with a lookup the test
// slows down; the peer is a raw UDP one on loopback named "peer.example.test".
#include "W4ResolveTestSupport.h"

#include <W4RawSipPeer.h>

#include <set>

using namespace W4Test;

namespace {

const std::string PeerName = "peer.example.test";

// Answers 127.0.0.1 for every name, holding the calls whose numbers (from 1)
// are in slow for 300 ms: a later lookup then finishes first.
class SlowLookup {
public:
    explicit SlowLookup(std::set<unsigned> slow) : m_slow(std::move(slow)) {}

    W4::SuaResolver::Lookup function()
    {
        return [this](const std::string& host, W4::SuaResolver::Addresses& out) {
            unsigned call = ++m_calls;
            if (m_slow.count(call))
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return loopbackLookup(host, out);
        };
    }
    unsigned calls() const { return m_calls; }

private:
    const std::set<unsigned> m_slow;
    std::atomic<unsigned> m_calls{0};
};

// The request's line, Via, From, To, Call-ID and CSeq answered with the code.
std::string answer(const SipMessage& request, int code, const std::string& extra = std::string(),
                   const std::string& body = std::string())
{
    std::string text = "SIP/2.0 " + std::to_string(code) + (code == 200 ? " OK" : " Trying") + "\n";
    for (const char* name : {"Via", "From", "Call-ID", "CSeq"})
        text += std::string(name) + ": " + request.header(name) + "\n";
    std::string to = request.header("To");
    if (code == 200 && to.find(";tag=") == std::string::npos)
        to += ";tag=peer1";
    text += "To: " + to + "\n" + extra;
    if (!body.empty())
        text += "Content-Type: application/sdp\n";
    text += "Content-Length: @\n\n" + body;
    return text;
}

// Sends a MESSAGE from the account to the target without waiting for it,
// numbered in a header of its own.
void sendMessage(pjsua_acc_id acc, const std::string& target, int number)
{
    pj_str_t name = pj_str(const_cast<char*>("MESSAGE"));
    pjsip_method method;
    pjsip_method_init_np(&method, &name);
    pj_str_t uri = pj_str(const_cast<char*>(target.c_str()));
    pjsip_tx_data* request = nullptr;
    ASSERT_EQ(PJ_SUCCESS, pjsua_acc_create_request(acc, &method, &uri, &request));
    pj_str_t header = pj_str(const_cast<char*>("X-Number"));
    std::string text = std::to_string(number);
    pj_str_t value = pj_str(const_cast<char*>(text.c_str()));
    pjsip_msg_add_hdr(request->msg,
                      reinterpret_cast<pjsip_hdr*>(pjsip_generic_string_hdr_create(request->pool, &header, &value)));
    ASSERT_EQ(PJ_SUCCESS, pjsip_endpt_send_request(pjsua_get_pjsip_endpt(), request, -1, nullptr, nullptr));
}

std::atomic<bool> g_hangUpOnConfirm{false};

void onCallState(pjsua_call_id call, pjsip_event*)
{
    pjsua_call_info info;
    if (pjsua_call_get_info(call, &info) == PJ_SUCCESS && info.state == PJSIP_INV_STATE_CONFIRMED &&
        g_hangUpOnConfirm)
        pjsua_call_hangup(call, 0, nullptr, nullptr);
}

} // namespace

TEST(SuaResolverOrder, RequestsToANameLeaveInTheOrderMadeWithOneLookup)
{
    // The first lookup is the slow one.
    SlowLookup lookup({1});
    PjsuaSetup setup;
    setup.lookup = lookup.function();
    Pjsua pjsua(setup);
    pjsua_acc_id acc = pjsua.addAccount(pjsua.udp());
    RawSipPeer peer;
    ASSERT_TRUE(peer.bound());

    const std::string target = "sip:peer@" + PeerName + ":" + std::to_string(peer.port());
    for (int i = 0; i < 3; ++i)
        sendMessage(acc, target, i);

    std::vector<std::string> numbers;
    SipMessage message;
    while (numbers.size() < 3 && peer.waitFor(message, std::chrono::seconds(5),
                                             [](const SipMessage& m) { return m.method() == "MESSAGE"; })) {
        numbers.push_back(message.header("X-Number"));
        peer.send(message.fromPort, answer(message, 200));
    }
    EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), numbers) << "the requests left out of the order they were made";
    EXPECT_EQ(1u, lookup.calls());
}

TEST(SuaResolverOrder, AckOfA2xxLeavesBeforeTheByeSentRightAfterIt)
{
    // The INVITE's lookup is quick. The peer's Contact names it by another
    // name, not looked up yet: the ACK's lookup of it is slow, and the BYE
    // made meanwhile waits behind it instead of being answered from a kept
    // answer or a quicker lookup.
    SlowLookup lookup({2});
    PjsuaSetup setup;
    setup.lookup = lookup.function();
    setup.callbacks.on_call_state = &onCallState;
    Pjsua pjsua(setup);
    pjsua_acc_id acc = pjsua.addAccount(pjsua.udp());
    RawSipPeer peer;
    ASSERT_TRUE(peer.bound());
    g_hangUpOnConfirm = true;

    const std::string target = "sip:peer@" + PeerName + ":" + std::to_string(peer.port());
    pj_str_t uri = pj_str(const_cast<char*>(target.c_str()));
    pjsua_call_id call = PJSUA_INVALID_ID;
    ASSERT_EQ(PJ_SUCCESS, pjsua_call_make_call(acc, &uri, nullptr, nullptr, nullptr, &call));

    SipMessage invite;
    ASSERT_TRUE(peer.waitFor(invite, std::chrono::seconds(10),
                             [](const SipMessage& m) { return m.method() == "INVITE"; }));
    const std::string sdp = "v=0\no=peer 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
                            "m=audio 40000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
    // The remote target names the peer by name: the ACK and the BYE go to it.
    const std::string contact = "sip:peer@contact." + PeerName + ":" + std::to_string(peer.port());
    peer.send(invite.fromPort, answer(invite, 200, "Contact: <" + contact + ">\n", sdp));

    std::vector<std::string> order;
    SipMessage message;
    while (order.size() < 2 &&
           peer.waitFor(message, std::chrono::seconds(10), [](const SipMessage& m) { return !m.isResponse(); })) {
        if (message.method() == "INVITE")
            continue;
        order.push_back(message.method());
        if (message.method() == "BYE")
            peer.send(message.fromPort, answer(message, 200));
    }
    g_hangUpOnConfirm = false;
    EXPECT_EQ((std::vector<std::string>{"ACK", "BYE"}), order);
    EXPECT_TRUE(waitFor([] { return pjsua_call_get_count() == 0; }));
    // One lookup of each name.
    EXPECT_EQ(2u, lookup.calls());
}
