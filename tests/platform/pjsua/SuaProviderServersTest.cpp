// Who may ring the phone follows the registrar's name, with pjsua, the
// resolver and a registrar of the test's own in the test's process: every
// address the name resolves to (at the registrar's port) is admitted, up to
// the bound, whatever a name server answers; once the name moves, a new
// registration admits its new addresses and no longer the old ones. The
// lookup is the test's: nothing leaves the host.
#include "W4ResolveTestSupport.h"
#include "W4SuaProviderServers.h"

#include <W4AnsweringSipPeer.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using namespace W4Test;

namespace {

std::mutex g_mutex;
std::vector<std::string> g_addresses;
std::atomic<unsigned> g_registered{0};

pj_status_t lookup(const std::string&, W4::SuaResolver::Addresses& out)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const std::string& text : g_addresses) {
        pj_sockaddr address;
        pj_str_t host = pj_str(const_cast<char*>(text.c_str()));
        pj_sockaddr_init(pj_AF_INET(), &address, &host, 0);
        out.push_back(address);
    }
    return PJ_SUCCESS;
}

void setAddresses(std::vector<std::string> addresses)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_addresses = std::move(addresses);
}

// As both engines do: a 2xx that grants time names the registrar.
void onRegState(pjsua_acc_id acc, pjsua_reg_info* info)
{
    const pjsip_regc_cbparam* param = info->cbparam;
    if (info->renew && param && param->code / 100 == 2 && param->expiration > 0) {
        w4sua_provider_set_registrar(acc, param->rdata);
        ++g_registered;
    }
}

bool admits(pjsua_acc_id acc, const std::string& host, unsigned port)
{
    pj_sockaddr address;
    pj_str_t text = pj_str(const_cast<char*>(host.c_str()));
    pj_sockaddr_init(pj_AF_INET(), &address, &text, static_cast<pj_uint16_t>(port));
    return w4sua_provider_admits(acc, &address, PJSIP_TRANSPORT_UDP) == PJ_TRUE;
}

} // namespace

TEST(SuaProviderServers, FollowsTheRegistrarsNameWithinTheBound)
{
    AnsweringSipPeer registrar("127.0.0.1");
    ASSERT_TRUE(registrar.ok);
    const unsigned port = static_cast<unsigned>(std::stoul(registrar.address().substr(10)));
    // The registrar first, then 300 more: a name server's claim.
    std::vector<std::string> many{"127.0.0.1"};
    for (unsigned i = 0; i < 300; ++i)
        many.push_back("10.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200));
    setAddresses(many);

    PjsuaSetup setup;
    setup.lookup = &lookup;
    setup.callbacks.on_reg_state2 = &onRegState;
    Pjsua pjsua(setup);
    pjsua_acc_config cfg;
    pjsua_acc_config_default(&cfg);
    const std::string id = "sip:alice@pbx.talvo.test";
    const std::string reg = "sip:pbx.talvo.test:" + std::to_string(port);
    cfg.id = pj_str(const_cast<char*>(id.c_str()));
    cfg.reg_uri = pj_str(const_cast<char*>(reg.c_str()));
    cfg.transport_id = pjsua.udp();
    pjsua_acc_id acc = PJSUA_INVALID_ID;
    ASSERT_EQ(PJ_SUCCESS, pjsua_acc_add(&cfg, PJ_TRUE, &acc));
    ASSERT_TRUE(waitFor([] { return g_registered >= 1; }));

    struct Case {
        std::string host;
        unsigned port;
        bool admitted;
    };
    const Case first[] = {
        {"127.0.0.1", port, true},      // the registrar's answer
        {many[1], port, true},          // the name's second address
        {many[15], port, true},         // its sixteenth
        {many[16], port, false},        // beyond the bound
        {many[300], port, false},
        {many[1], port + 1, false},     // a server's host with another port
        {"192.0.2.1", port, false},     // a stranger
    };
    for (const Case& c : first)
        EXPECT_EQ(c.admitted, admits(acc, c.host, c.port)) << c.host << ":" << c.port;

    // The name moves: the next registration's lookup brings it up to date.
    setAddresses({"127.0.0.1", "10.2.0.1"});
    W4::SuaResolver::forget();
    ASSERT_EQ(PJ_SUCCESS, pjsua_acc_set_registration(acc, PJ_TRUE));
    ASSERT_TRUE(waitFor([] { return g_registered >= 2; }));
    EXPECT_TRUE(admits(acc, "10.2.0.1", port));
    EXPECT_FALSE(admits(acc, many[1], port));

    // A forgotten account admits no one of the old.
    w4sua_provider_forget(acc);
    EXPECT_FALSE(w4sua_provider_has_registrar(acc));
}
