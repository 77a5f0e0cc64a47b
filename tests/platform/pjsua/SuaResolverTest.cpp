// The resolver installed on a real pjsua endpoint, driven through
// pjsip_endpt_resolve and through SIP requests on loopback.
#include "W4ResolveTestSupport.h"

#include <W4AnsweringSipPeer.h>

#include <pj/errno.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>

using namespace W4Test;
using std::chrono::milliseconds;

namespace {

const std::string Sender = "sip_resolve.c";

std::string lookupStartLine(const std::string& host, int port, const std::string& type)
{
    return "DNS resolver not available, target '" + host + ":" + std::to_string(port) + "' type=" + type +
           " will be resolved with getaddrinfo()";
}

std::string retryLine(const std::string& host, int port, const std::string& type)
{
    return "resolving target '" + host + ":" + std::to_string(port) + "' type=" + type +
           " with getaddrinfo() failed, wait before next attempt";
}

std::string failureLine(const std::string& host, pj_status_t status)
{
    char text[PJ_ERR_MSG_SIZE];
    pj_strerror(status, text, sizeof(text));
    return "Failed to resolve '" + host + "'. Err=" + std::to_string(status) + " (" + text + ")";
}

struct Target {
    std::string host;
    int port = 0;
    pjsip_transport_type_e type = PJSIP_TRANSPORT_UDP;
    unsigned flag = 0;
};

// Asks the endpoint's resolver, as pjsip does before it sends a request.
void resolve(const Target& target, Answer& answer)
{
    pj_pool_t* pool = pjsua_pool_create("resolve-test", 512, 512);
    pjsip_host_info info;
    pj_bzero(&info, sizeof(info));
    info.type = target.type;
    info.flag = target.flag;
    info.addr.host = pj_str(const_cast<char*>(target.host.c_str()));
    info.addr.port = target.port;
    pjsip_endpt_resolve(pjsua_get_pjsip_endpt(), pool, &info, &answer, &Answer::callback);
    // The resolver copies what it needs: the request's pool may go at once.
    pj_pool_release(pool);
}

} // namespace

TEST(SuaResolver, NameResolvedAtTheThirdAttemptAfterTwoWaits)
{
    ScriptedLookup lookup(2, {"10.0.0.1"});
    PjsuaSetup setup;
    setup.lookup = lookup.function();
    Pjsua pjsua(setup);

    Answer answer;
    auto start = Clock::now();
    resolve({"sip.example.test", 0, PJSIP_TRANSPORT_UDP}, answer);
    ASSERT_TRUE(answer.wait());
    auto took = Clock::now() - start;

    EXPECT_EQ(PJ_SUCCESS, answer.status());
    EXPECT_EQ(std::vector<std::string>{"10.0.0.1:5060"}, answer.printed());
    EXPECT_EQ(3u, lookup.calls());
    EXPECT_GE(took, milliseconds(2 * 500 - 50));
    PjLog& log = PjLog::shared();
    EXPECT_EQ(1u, log.exactly(Sender, lookupStartLine("sip.example.test", 0, "UDP")).size());
    EXPECT_EQ(2u, log.exactly(Sender, retryLine("sip.example.test", 0, "UDP")).size());
    EXPECT_EQ(1u, log.exactly(Sender, "Target 'sip.example.test:0' type=UDP resolved to '10.0.0.1:5060' "
                                      "type=UDP (UDP transport)")
                      .size());
    EXPECT_TRUE(log.containing("Failed to resolve").empty());
}

TEST(SuaResolver, NameThatNeverResolvesFailsAfterTenAttemptsHalfASecondApart)
{
    ScriptedLookup lookup(1000);
    PjsuaSetup setup;
    setup.lookup = lookup.function();
    Pjsua pjsua(setup);

    Answer answer;
    auto start = Clock::now();
    resolve({"nowhere.invalid", 5070, PJSIP_TRANSPORT_TCP}, answer);
    ASSERT_TRUE(answer.wait());
    auto end = Clock::now();

    EXPECT_EQ(PJ_ERESOLVE, answer.status());
    EXPECT_FALSE(answer.hadAddresses());
    EXPECT_EQ(10u, lookup.calls());
    PjLog& log = PjLog::shared();
    auto retries = log.exactly(Sender, retryLine("nowhere.invalid", 5070, "TCP"));
    ASSERT_EQ(10u, retries.size());
    for (std::size_t i = 1; i < retries.size(); ++i) {
        EXPECT_GE(retries[i].at - retries[i - 1].at, milliseconds(450)) << "between retry lines " << i;
        EXPECT_LT(retries[i].at - retries[i - 1].at, milliseconds(2000)) << "between retry lines " << i;
    }
    // The last failed attempt is followed by its wait too.
    EXPECT_GE(end - retries.back().at, milliseconds(450));
    EXPECT_GE(end - start, milliseconds(10 * 500 - 50));
    auto failures = log.exactly(Sender, failureLine("nowhere.invalid", PJ_ERESOLVE));
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(4, failures[0].level);
    EXPECT_EQ(5, retries[0].level);
}

TEST(SuaResolver, EveryAddressReachesTheCallbackInTheSystemsOrderUpToSixteen)
{
    struct Case {
        std::vector<std::string> found;
        size_t expected;
    };
    std::vector<std::string> twenty;
    for (int i = 1; i <= 20; ++i)
        twenty.push_back("10.1.0." + std::to_string(i));
    const Case cases[] = {
        {{"10.0.0.3", "10.0.0.1", "10.0.0.2"}, 3},
        {twenty, 16},
    };
    ScriptedLookup three(0, cases[0].found);
    ScriptedLookup many(0, cases[1].found);
    ScriptedLookup* lookups[] = {&three, &many};
    std::atomic<int> which{0};
    PjsuaSetup setup;
    setup.lookup = [&](const std::string& host, W4::SuaResolver::Addresses& out) {
        return lookups[which]->function()(host, out);
    };
    Pjsua pjsua(setup);

    for (which = 0; which < 2; ++which) {
        const Case& c = cases[which.load()];
        Answer answer;
        // A name of its own per case: an answer is kept for a while.
        resolve({"several" + std::to_string(which.load()) + ".example.test", 5070, PJSIP_TRANSPORT_UDP}, answer);
        ASSERT_TRUE(answer.wait());
        ASSERT_EQ(PJ_SUCCESS, answer.status());
        std::vector<std::string> expected;
        for (size_t i = 0; i < c.expected; ++i)
            expected.push_back(c.found[i] + ":5070");
        EXPECT_EQ(expected, answer.printed());
        for (const auto& entry : answer.entries()) {
            EXPECT_EQ(PJSIP_TRANSPORT_UDP, entry.type);
            EXPECT_EQ(0u, entry.priority);
            EXPECT_EQ(0u, entry.weight);
            EXPECT_EQ(int(sizeof(pj_sockaddr_in)), entry.addr_len);
        }
    }
}

TEST(SuaResolver, IpAddressIsNeverLookedUpNorDelayed)
{
    ScriptedLookup lookup(1000);
    PjsuaSetup setup;
    setup.lookup = lookup.function();
    Pjsua pjsua(setup);

    struct Case {
        Target target;
        std::string printed;
        pjsip_transport_type_e type;
    };
    const Case cases[] = {
        {{"192.0.2.7", 5080, PJSIP_TRANSPORT_UDP}, "192.0.2.7:5080", PJSIP_TRANSPORT_UDP},
        {{"127.0.0.1", 0, PJSIP_TRANSPORT_TLS}, "127.0.0.1:5061", PJSIP_TRANSPORT_TLS},
        {{"::1", 5090, PJSIP_TRANSPORT_TCP}, "[::1]:5090", PJSIP_TRANSPORT_TCP6},
    };
    for (const auto& c : cases) {
        Answer answer;
        resolve(c.target, answer);
        // Answered before pjsip_endpt_resolve returned, on this thread.
        ASSERT_TRUE(answer.done()) << c.target.host;
        EXPECT_EQ(std::this_thread::get_id(), answer.thread());
        EXPECT_EQ(PJ_SUCCESS, answer.status());
        EXPECT_EQ(std::vector<std::string>{c.printed}, answer.printed());
        ASSERT_EQ(1u, answer.entries().size());
        EXPECT_EQ(c.type, answer.entries()[0].type);
    }
    EXPECT_EQ(0u, lookup.calls());
    EXPECT_TRUE(PjLog::shared().containing("will be resolved with getaddrinfo()").empty());
}

TEST(SuaResolver, TargetWithoutPortGetsTheDefaultPortOfItsTransport)
{
    ScriptedLookup lookup(0, {"10.0.0.9"});
    PjsuaSetup setup;
    setup.lookup = lookup.function();
    Pjsua pjsua(setup);

    struct Case {
        Target target;
        std::string printed;
        pjsip_transport_type_e type;
    };
    const Case cases[] = {
        {{"name.example.test", 0, PJSIP_TRANSPORT_UDP}, "10.0.0.9:5060", PJSIP_TRANSPORT_UDP},
        {{"name.example.test", 0, PJSIP_TRANSPORT_TCP}, "10.0.0.9:5060", PJSIP_TRANSPORT_TCP},
        {{"name.example.test", 0, PJSIP_TRANSPORT_TLS}, "10.0.0.9:5061", PJSIP_TRANSPORT_TLS},
        // No type given: the secure flag asks for TLS, the reliable one for TCP.
        {{"name.example.test", 0, PJSIP_TRANSPORT_UNSPECIFIED,
          PJSIP_TRANSPORT_SECURE | PJSIP_TRANSPORT_RELIABLE},
         "10.0.0.9:5061",
         PJSIP_TRANSPORT_TLS},
        {{"name.example.test", 0, PJSIP_TRANSPORT_UNSPECIFIED, PJSIP_TRANSPORT_RELIABLE}, "10.0.0.9:5060",
         PJSIP_TRANSPORT_TCP},
        {{"name.example.test", 0, PJSIP_TRANSPORT_UNSPECIFIED, 0}, "10.0.0.9:5060", PJSIP_TRANSPORT_UDP},
        {{"name.example.test", 7000, PJSIP_TRANSPORT_TLS}, "10.0.0.9:7000", PJSIP_TRANSPORT_TLS},
    };
    for (const auto& c : cases) {
        Answer answer;
        resolve(c.target, answer);
        ASSERT_TRUE(answer.wait());
        ASSERT_EQ(PJ_SUCCESS, answer.status());
        EXPECT_EQ(std::vector<std::string>{c.printed}, answer.printed()) << c.target.type << " " << c.target.flag;
        ASSERT_EQ(1u, answer.entries().size());
        EXPECT_EQ(c.type, answer.entries()[0].type);
    }
    EXPECT_EQ(1u, PjLog::shared()
                      .exactly(Sender, "Target 'name.example.test:0' type=TLS resolved to '10.0.0.9:5061' "
                                       "type=TLS (TLS transport)")
                      .size());
}

TEST(SuaResolver, SystemLookupGivesIpv4AddressesOnly)
{
    Pjsua pjsua;

    Answer answer;
    resolve({"localhost", 0, PJSIP_TRANSPORT_TLS}, answer);
    ASSERT_TRUE(answer.wait());
    ASSERT_EQ(PJ_SUCCESS, answer.status());
    ASSERT_FALSE(answer.entries().empty());
    for (const auto& entry : answer.entries()) {
        EXPECT_EQ(pj_AF_INET(), entry.addr.addr.sa_family);
        EXPECT_EQ(PJSIP_TRANSPORT_TLS, entry.type);
    }
    EXPECT_EQ("127.0.0.1:5061", answer.printed()[0]);
    PjLog& log = PjLog::shared();
    EXPECT_EQ(1u, log.exactly(Sender, "Target 'localhost:0' type=TLS resolved to '127.0.0.1:5061' type=TLS "
                                      "(TLS transport)")
                      .size());
    EXPECT_TRUE(log.containing("type=TLS6").empty());
}

TEST(SuaResolver, LookupsRunOffTheCallersThread)
{
    ScriptedLookup lookup(1, {"10.0.0.1"});
    PjsuaSetup setup;
    setup.lookup = lookup.function();
    Pjsua pjsua(setup);

    Answer answer;
    resolve({"sip.example.test", 0, PJSIP_TRANSPORT_UDP}, answer);
    // pjsip_endpt_resolve came back before the first attempt's wait was over.
    EXPECT_FALSE(answer.done());
    ASSERT_TRUE(answer.wait());
    EXPECT_NE(std::this_thread::get_id(), lookup.lastThread());
    EXPECT_NE(std::this_thread::get_id(), answer.thread());
    // The answer comes on the thread that runs pjsip's timers and handles
    // what it receives (pjsua's worker), not on the lookup's.
    EXPECT_NE(answer.thread(), lookup.lastThread());
    EXPECT_EQ(answer.thread(), pollingThread());
}

namespace {

// Sends OPTIONS to the target over the account and answers its final status
// code, without waiting (0 until it comes).
class Options {
public:
    explicit Options(pjsua_acc_id acc, const std::string& target)
    {
        pj_str_t method = pj_str(const_cast<char*>("OPTIONS"));
        pjsip_method options;
        pjsip_method_init_np(&options, &method);
        pj_str_t uri = pj_str(const_cast<char*>(target.c_str()));
        pjsip_tx_data* request = nullptr;
        if (pjsua_acc_create_request(acc, &options, &uri, &request) != PJ_SUCCESS)
            m_code = -1;
        else if (pjsip_endpt_send_request(pjsua_get_pjsip_endpt(), request, -1, this, &Options::done) != PJ_SUCCESS)
            m_code = -1;
    }
    int code() const { return m_code; }

private:
    static void done(void* token, pjsip_event* event)
    {
        static_cast<Options*>(token)->m_code = event->body.tsx_state.tsx->status_code;
    }
    std::atomic<int> m_code{0};
};

} // namespace

// Requests to names, each looked up anew, over a TCP connection to a peer
// that answers at once: the answer may be handled while the request's send
// is still being completed. All on one CPU, so that a thread is cut off
// anywhere: every request gets its answer and the process lives.
TEST(SuaResolver, RequestsLookedUpAndAnsweredAtOnceOverTcpAllEndWell)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    cpu_set_t before;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof before, &before));
    ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
    {
        W4Test::AnsweringSipPeer peer("127.0.0.1");
        ASSERT_TRUE(peer.ok);
        const std::string port = peer.address().substr(peer.address().rfind(':') + 1);
        ScriptedLookup lookup(0, {"127.0.0.1"});
        PjsuaSetup setup;
        setup.lookup = lookup.function();
        Pjsua pjsua(setup);
        pjsua_transport_config config;
        pjsua_transport_config_default(&config);
        config.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
        pjsua_transport_id tcp = PJSUA_INVALID_ID;
        ASSERT_EQ(PJ_SUCCESS, pjsua_transport_create(PJSIP_TRANSPORT_TCP, &config, &tcp));
        const pjsua_acc_id acc = pjsua.addAccount(tcp);
        // Batches of requests at once, each to a name of its own.
        const unsigned Batches = 40;
        const unsigned Batch = 8;
        unsigned answered = 0;
        for (unsigned b = 0; b < Batches; ++b) {
            std::vector<std::unique_ptr<Options>> sent;
            for (unsigned i = 0; i < Batch; ++i)
                sent.push_back(std::make_unique<Options>(
                    acc, "sip:n" + std::to_string(b * Batch + i) + ".example.test:" + port + ";transport=tcp"));
            EXPECT_TRUE(waitFor([&] {
                return std::all_of(sent.begin(), sent.end(), [](const auto& options) { return options->code() != 0; });
            }, milliseconds(20000)));
            for (const auto& options : sent)
                answered += options->code() == 200;
        }
        EXPECT_EQ(Batches * Batch, answered);
        EXPECT_EQ(Batches * Batch, lookup.calls());
    }
    sched_setaffinity(0, sizeof before, &before);
}

namespace {

struct Registration {
    std::mutex mutex;
    int code = 0;
    pj_status_t status = PJ_SUCCESS;
};
Registration g_registration;

void onRegState(pjsua_acc_id, pjsua_reg_info* info)
{
    std::lock_guard<std::mutex> lock(g_registration.mutex);
    g_registration.code = info->cbparam->code;
    g_registration.status = info->cbparam->status;
}

int registrationCode()
{
    std::lock_guard<std::mutex> lock(g_registration.mutex);
    return g_registration.code;
}

// Runs on pjsua's worker thread, as a registration refresh does.
void registerAtUnresolvableName(void*)
{
    pjsua_acc_config cfg;
    pjsua_acc_config_default(&cfg);
    cfg.id = pj_str(const_cast<char*>("sip:stuck@stalled.invalid"));
    cfg.reg_uri = pj_str(const_cast<char*>("sip:stalled.invalid"));
    cfg.reg_retry_interval = 0;
    pjsua_acc_id acc = PJSUA_INVALID_ID;
    pjsua_acc_add(&cfg, PJ_FALSE, &acc);
}

} // namespace

TEST(SuaResolver, OtherSipWorkGoesOnWhileANameKeepsFailing)
{
    ScriptedLookup lookup(1000);
    PjsuaSetup setup;
    setup.lookup = [&lookup](const std::string& host, W4::SuaResolver::Addresses& out) {
        if (host == "stalled.invalid")
            return lookup.function()(host, out);
        return W4::SuaResolver::systemLookup(host, out);
    };
    setup.callbacks.on_reg_state2 = &onRegState;
    setup.callbacks.on_incoming_call = [](pjsua_acc_id, pjsua_call_id call, pjsip_rx_data*) {
        pjsua_call_answer(call, 200, nullptr, nullptr);
    };
    Pjsua pjsua(setup);
    pjsua_acc_id local = pjsua.addAccount(pjsua.udp());

    ASSERT_EQ(PJ_SUCCESS, pjsua_schedule_timer2(&registerAtUnresolvableName, nullptr, 0));
    PjLog& log = PjLog::shared();
    ASSERT_TRUE(waitFor([&] { return !log.containing("target 'stalled.invalid:0' type=Unspecified").empty(); }));

    // Requests to an address and to a name go out and their answers come in
    // while the other name is still being retried.
    const std::string self = "127.0.0.1:" + std::to_string(pjsua.udpPort());
    const std::string byName = "localhost:" + std::to_string(pjsua.udpPort());
    for (const auto& target : {self, byName, self}) {
        EXPECT_EQ(200, pjsua.options(local, "sip:" + target)) << target;
        EXPECT_TRUE(log.containing("Failed to resolve 'stalled.invalid'").empty());
        EXPECT_EQ(0, registrationCode());
    }
    // And a call is set up and ended.
    const std::string callee = "sip:self@" + self;
    pj_str_t uri = pj_str(const_cast<char*>(callee.c_str()));
    pjsua_call_id call = PJSUA_INVALID_ID;
    ASSERT_EQ(PJ_SUCCESS, pjsua_call_make_call(local, &uri, nullptr, nullptr, nullptr, &call));
    EXPECT_TRUE(waitFor([call] {
        pjsua_call_info info;
        return pjsua_call_get_info(call, &info) == PJ_SUCCESS && info.state == PJSIP_INV_STATE_CONFIRMED;
    }));
    pjsua_call_hangup_all();
    EXPECT_TRUE(waitFor([] { return pjsua_call_get_count() == 0; }));
    EXPECT_TRUE(log.containing("Failed to resolve 'stalled.invalid'").empty());
    EXPECT_EQ(0, registrationCode());
    EXPECT_LT(lookup.calls(), 10u);

    // The registration then fails as pjsip reports an unresolvable server.
    ASSERT_TRUE(waitFor([] { return registrationCode() != 0; }));
    EXPECT_EQ(PJSIP_SC_BAD_GATEWAY, registrationCode());
    EXPECT_EQ(10u, log.exactly(Sender, retryLine("stalled.invalid", 0, "Unspecified")).size());
}

TEST(SuaResolver, PendingLookupIsCancelledWhenPjsuaStopsAndANewPjsuaInstallsAgain)
{
    ScriptedLookup lookup(1000);
    Answer answer;
    {
        PjsuaSetup setup;
        setup.lookup = lookup.function();
        Pjsua pjsua(setup);
        EXPECT_EQ(PJ_EEXISTS, W4::SuaResolver::install(pjsua_get_pjsip_endpt()));
        resolve({"pending.invalid", 0, PJSIP_TRANSPORT_UDP}, answer);
        ASSERT_TRUE(waitFor([&] { return lookup.calls() >= 1; }));
    }
    ASSERT_TRUE(answer.done());
    EXPECT_EQ(PJ_ECANCELLED, answer.status());
    EXPECT_FALSE(answer.hadAddresses());
    unsigned callsAtStop = lookup.calls();

    ScriptedLookup second(0, {"10.0.0.5"});
    PjsuaSetup setup;
    setup.lookup = second.function();
    Pjsua again(setup);
    Answer later;
    resolve({"again.example.test", 5060, PJSIP_TRANSPORT_UDP}, later);
    ASSERT_TRUE(later.wait());
    EXPECT_EQ(std::vector<std::string>{"10.0.0.5:5060"}, later.printed());
    EXPECT_EQ(callsAtStop, lookup.calls());
}

// A lookup thread held up between its answer and the hand-off to the polling
// thread, far longer than pjsua's end waits for lookups: the hand-off is made
// before the end takes its timer back, or not at all, never on the timer heap
// of an endpoint already destroyed (a use after free: valgrind reports it, a
// plain build may crash). Seen here as pjsua's end having finished while the
// thread was still held, about to schedule.
std::atomic<bool> g_handOffEntered{false};
std::atomic<bool> g_handOffLeft{false};
std::atomic<bool> g_pjsuaEnded{false};
std::atomic<bool> g_endedWhileHeld{false};

void holdUpHandOff()
{
    g_handOffEntered = true;
    std::this_thread::sleep_for(milliseconds(10 * W4::SuaResolver::StopWaitMs));
    g_endedWhileHeld = g_pjsuaEnded.load();
    g_handOffLeft = true;
}

TEST(SuaResolver, AnswerHandedOverWhilePjsuaStopsIsNeverScheduledOnTheEndedEndpoint)
{
    W4::SuaResolver::setBeforeDelivery(&holdUpHandOff);
    ScriptedLookup lookup(0, {"10.0.0.7"});
    Answer answer;
    {
        PjsuaSetup setup;
        setup.lookup = lookup.function();
        Pjsua pjsua(setup);
        resolve({"late.example.test", 5060, PJSIP_TRANSPORT_UDP}, answer);
        ASSERT_TRUE(waitFor([] { return g_handOffEntered.load(); }));
    }
    g_pjsuaEnded = true;
    W4::SuaResolver::setBeforeDelivery(nullptr);
    // Answered once: with its addresses, or cancelled by the end.
    ASSERT_TRUE(answer.done());
    EXPECT_TRUE(answer.status() == PJ_SUCCESS || answer.status() == PJ_ECANCELLED) << answer.status();
    ASSERT_TRUE(waitFor([] { return g_handOffLeft.load(); }));
    EXPECT_FALSE(g_endedWhileHeld.load());

    // The held-up thread has ended its turn; a new endpoint works as before.
    ScriptedLookup second(0, {"10.0.0.8"});
    PjsuaSetup setup;
    setup.lookup = second.function();
    Pjsua again(setup);
    Answer later;
    resolve({"after.example.test", 5060, PJSIP_TRANSPORT_UDP}, later);
    ASSERT_TRUE(later.wait());
    EXPECT_EQ(std::vector<std::string>{"10.0.0.8:5060"}, later.printed());
}

TEST(SuaResolver, KeptAnswerIsLookedUpAgainOnceTheNetworkChanged)
{
    ScriptedLookup lookup;
    PjsuaSetup setup;
    setup.lookup = lookup.function();
    Pjsua pjsua(setup);
    const Target target{"registrar.example.test", 5060, PJSIP_TRANSPORT_UDP};

    Answer looked;
    resolve(target, looked);
    ASSERT_TRUE(looked.wait());
    Answer kept;
    resolve(target, kept);
    // Kept: answered without a second lookup (at once, or right after the
    // first answer's callback has returned).
    ASSERT_TRUE(kept.wait());
    EXPECT_EQ(1u, lookup.calls());

    W4::SuaResolver::forget();
    Answer again;
    resolve(target, again);
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(PJ_SUCCESS, again.status());
    EXPECT_EQ(2u, lookup.calls());
}

// The network changes while a lookup is under way: the requests that were
// waiting for it get its answer, a request made after the change gets a
// lookup of its own, and the cache keeps the newer answer.
TEST(SuaResolver, ARequestAfterAForgetIsNotAnsweredByTheLookupUnderWay)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::atomic<unsigned> calls{0};
    PjsuaSetup setup;
    setup.lookup = [&](const std::string&, W4::SuaResolver::Addresses& out) {
        const unsigned call = ++calls;
        if (call == 1) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
        }
        const std::string text = call == 1 ? "10.0.0.1" : "10.0.0.2";
        pj_sockaddr address;
        pj_str_t host = pj_str(const_cast<char*>(text.c_str()));
        pj_sockaddr_init(pj_AF_INET(), &address, &host, 0);
        out.push_back(address);
        return PJ_SUCCESS;
    };
    Pjsua pjsua(setup);
    const Target target{"registrar.example.test", 5060, PJSIP_TRANSPORT_UDP};

    Answer before;
    resolve(target, before);
    ASSERT_TRUE(waitFor([&] { return calls == 1; }));
    W4::SuaResolver::forget();
    Answer after;
    resolve(target, after);
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    changed.notify_all();
    ASSERT_TRUE(before.wait());
    ASSERT_TRUE(after.wait());
    EXPECT_EQ(std::vector<std::string>{"10.0.0.1:5060"}, before.printed());
    EXPECT_EQ(std::vector<std::string>{"10.0.0.2:5060"}, after.printed());
    EXPECT_EQ(2u, calls);

    Answer kept;
    resolve(target, kept);
    ASSERT_TRUE(kept.wait());
    EXPECT_EQ(std::vector<std::string>{"10.0.0.2:5060"}, kept.printed());
    EXPECT_EQ(2u, calls);
}

// An address that refused a connection comes after its name's other
// addresses for a while, but not once the network changed: what was down on
// the old network says nothing of the new one, so the name's addresses come
// in the lookup's order again, as its kept answer is looked up again.
TEST(SuaResolver, ADownAddressIsForgottenOnceTheNetworkChanged)
{
    W4Test::AnsweringSipPeer peer("127.0.0.1");
    ASSERT_TRUE(peer.ok);
    const std::string port = peer.address().substr(peer.address().rfind(':') + 1);
    // Nothing listens on 127.0.0.2 at the peer's port: a connect is refused.
    ScriptedLookup lookup(0, {"127.0.0.2", "127.0.0.1"});
    PjsuaSetup setup;
    setup.lookup = lookup.function();
    Pjsua pjsua(setup);
    const pjsua_acc_id acc = pjsua.addAccount(loopbackTransport(PJSIP_TRANSPORT_TCP));
    Options options(acc, "sip:twice.example.test:" + port + ";transport=tcp");
    ASSERT_TRUE(waitFor([&] { return options.code() != 0; }));
    EXPECT_EQ(200, options.code());

    const Target target{"twice.example.test", std::stoi(port), PJSIP_TRANSPORT_TCP};
    Answer down;
    resolve(target, down);
    ASSERT_TRUE(down.wait());
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1:" + port, "127.0.0.2:" + port}), down.printed());

    W4::SuaResolver::forget();
    Answer changed;
    resolve(target, changed);
    ASSERT_TRUE(changed.wait());
    EXPECT_EQ((std::vector<std::string>{"127.0.0.2:" + port, "127.0.0.1:" + port}), changed.printed());
}
