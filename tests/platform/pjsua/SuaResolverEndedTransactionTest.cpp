// A request whose transaction ends while its destination's name is looked up
// (timed out, the account deleted, the endpoint stopping, or a name server
// that never answers) never leaves, and pjsip lets its message and
// transaction go: driven on a real pjsua endpoint with a UDP peer of the
// test's own on loopback.
#include "W4AsanTestOptions.h"
#include "W4ResolveTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>

using namespace W4Test;
using std::chrono::milliseconds;

namespace {

// A UDP socket on 127.0.0.1 at a port the system chooses, which answers
// nothing and keeps the Call-IDs of the requests it receives.
class SilentPeer {
public:
    SilentPeer()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
            m_port = ntohs(local.sin_port);
    }
    ~SilentPeer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    unsigned port() const { return m_port; }

    // Reads what came, waiting up to `wait` for the first datagram, and
    // answers the Call-IDs received so far.
    const std::set<std::string>& callIds(milliseconds wait = milliseconds(0))
    {
        pollfd ready{m_fd, POLLIN, 0};
        int timeout = int(wait.count());
        while (::poll(&ready, 1, timeout) > 0) {
            char buffer[4096];
            const ssize_t size = ::recv(m_fd, buffer, sizeof buffer - 1, 0);
            if (size <= 0)
                break;
            const std::string text(buffer, std::size_t(size));
            const auto at = text.find("\r\nCall-ID: ");
            if (at != std::string::npos)
                m_callIds.insert(text.substr(at + 11, text.find("\r\n", at + 11) - at - 11));
            timeout = 0;
        }
        return m_callIds;
    }

    // Whether a request with the Call-ID arrives within the limit.
    bool receives(const std::string& callId, milliseconds limit = milliseconds(10000))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!callIds(milliseconds(100)).count(callId))
            if (std::chrono::steady_clock::now() > end)
                return false;
        return true;
    }

private:
    int m_fd = -1;
    unsigned m_port = 0;
    std::set<std::string> m_callIds;
};

// A lookup that holds each name until the test lets it answer (or, at the
// latest, a minute later) with 127.0.0.1. Shared with the lookup threads,
// which may outlive pjsua when a name is held at its end.
class HeldLookup {
public:
    W4::SuaResolver::Lookup function()
    {
        auto state = m_state;
        return [state](const std::string& host, W4::SuaResolver::Addresses& out) {
            std::unique_lock<std::mutex> lock(state->mutex);
            ++state->started[host];
            state->changed.notify_all();
            state->changed.wait_for(lock, std::chrono::minutes(1), [&] { return state->released.count(host) > 0; });
            ++state->answered[host];
            state->changed.notify_all();
            pj_sockaddr address;
            pj_str_t loopback = pj_str(const_cast<char*>("127.0.0.1"));
            pj_sockaddr_init(pj_AF_INET(), &address, &loopback, 0);
            out.push_back(address);
            return PJ_SUCCESS;
        };
    }
    void release(const std::string& host)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->released.insert(host);
        m_state->changed.notify_all();
    }
    bool waitStarted(const std::string& host) { return waitCount(m_state->started, host); }
    bool waitAnswered(const std::string& host) { return waitCount(m_state->answered, host); }

private:
    bool waitCount(std::map<std::string, int>& counts, const std::string& host)
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->changed.wait_for(lock, std::chrono::seconds(15), [&] { return counts[host] > 0; });
    }
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::string> released;
        std::map<std::string, int> started;
        std::map<std::string, int> answered;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// The transaction timeout (timer B and F) for the test, pjsip's default again
// afterwards.
struct TransactionTimeout {
    explicit TransactionTimeout(unsigned ms) { pjsip_tsx_set_timers(0, 0, 0, ms); }
    ~TransactionTimeout() { pjsip_tsx_set_timers(0, 0, 0, PJSIP_TD_TIMEOUT); }
};

// The final status of a request sent in a transaction of its own.
struct Outcome {
    std::atomic<int> code{0};
    std::string callId; // set before the request is sent
};

void onFinal(void* token, pjsip_event* event)
{
    static_cast<Outcome*>(token)->code = event->body.tsx_state.tsx->status_code;
}

// Sends a request of the method to the target in a transaction; its Call-ID
// in callId. The outcome must outlive the transaction.
pj_status_t sendRequest(const std::string& method, const std::string& target, Outcome& outcome, std::string& callId)
{
    pj_str_t name = pj_str(const_cast<char*>(method.c_str()));
    pjsip_method parsed;
    pjsip_method_init_np(&parsed, &name);
    pj_str_t uri = pj_str(const_cast<char*>(target.c_str()));
    pj_str_t from = pj_str(const_cast<char*>("<sip:tester@127.0.0.1>"));
    pjsip_tx_data* tdata = nullptr;
    pj_status_t status = pjsip_endpt_create_request(pjsua_get_pjsip_endpt(), &parsed, &uri, &from, &uri, nullptr,
                                                    nullptr, -1, nullptr, &tdata);
    if (status != PJ_SUCCESS)
        return status;
    const auto* header = static_cast<pjsip_cid_hdr*>(pjsip_msg_find_hdr(tdata->msg, PJSIP_H_CALL_ID, nullptr));
    callId.assign(header->id.ptr, std::size_t(header->id.slen));
    return pjsip_endpt_send_request(pjsua_get_pjsip_endpt(), tdata, -1, &outcome, &onFinal);
}

// The pools pjsua's endpoint has in use (each message and transaction has one).
std::size_t poolsInUse()
{
    return pjsua_get_var()->cp.used_count;
}

// The registration's last reported status code.
std::atomic<int> g_registrationCode{0};

void onRegState(pjsua_acc_id, pjsua_reg_info* info)
{
    g_registrationCode = info->cbparam->code;
}

// Starts the request of a case; true once it started.
using Start = bool (*)(const std::string& target, Outcome& outcome, std::string& callId);

// A REGISTER of a pjsua account whose registrar is the target, which does
// not register again by itself.
bool startRegister(const std::string& target, Outcome&, std::string&)
{
    pjsua_acc_config cfg;
    pjsua_acc_config_default(&cfg);
    const std::string id = "sip:tester@127.0.0.1";
    cfg.id = pj_str(const_cast<char*>(id.c_str()));
    cfg.reg_uri = pj_str(const_cast<char*>(target.c_str()));
    cfg.reg_retry_interval = 0;
    cfg.register_on_acc_add = PJ_TRUE;
    g_registrationCode = 0;
    pjsua_acc_id acc = PJSUA_INVALID_ID;
    return pjsua_acc_add(&cfg, PJ_FALSE, &acc) == PJ_SUCCESS;
}

template <const char* Method>
bool startRequest(const std::string& target, Outcome& outcome, std::string& callId)
{
    return sendRequest(Method, target, outcome, callId) == PJ_SUCCESS;
}

constexpr char Invite[] = "INVITE";
constexpr char Options[] = "OPTIONS";
constexpr char Bye[] = "BYE";

struct MethodCase {
    const char* name;
    Start start;
    bool registration; // its end is the account's registration status
};

void PrintTo(const MethodCase& c, std::ostream* out) { *out << c.name; }

class EndedTransaction : public ::testing::TestWithParam<MethodCase> {};

} // namespace

// A request whose transaction timed out while its registrar's (or peer's)
// name was held: once the name resolves, a later request to it leaves and
// the one whose transaction ended never does.
TEST_P(EndedTransaction, TimedOutWhileItsNameWasLookedUpNeverLeaves)
{
    const MethodCase& c = GetParam();
    SilentPeer peer;
    ASSERT_NE(0u, peer.port());
    HeldLookup lookup;
    PjsuaSetup setup;
    setup.lookup = lookup.function();
    setup.callbacks.on_reg_state2 = &onRegState;
    Pjsua pjsua(setup);
    TransactionTimeout timeout(1000);
    const std::string host = "held.example.test";
    const std::string target = "sip:" + host + ":" + std::to_string(peer.port());

    Outcome outcome;
    std::string callId;
    ASSERT_TRUE(c.start(target, outcome, callId));
    ASSERT_TRUE(lookup.waitStarted(host));
    ASSERT_TRUE(waitFor([&] { return (c.registration ? g_registrationCode.load() : outcome.code.load()) != 0; }));
    EXPECT_EQ(PJSIP_SC_REQUEST_TIMEOUT, c.registration ? g_registrationCode.load() : outcome.code.load());

    lookup.release(host);
    ASSERT_TRUE(lookup.waitAnswered(host));
    // A request sent after the answer leaves; the ended one, which would
    // have left before it, never does.
    Outcome later;
    std::string laterId;
    ASSERT_EQ(PJ_SUCCESS, sendRequest("OPTIONS", "sip:" + host + ":" + std::to_string(peer.port()), later, laterId));
    EXPECT_TRUE(peer.receives(laterId));
    EXPECT_EQ(1u, peer.callIds(milliseconds(500)).size()) << "a request left after its transaction ended";
    if (!callId.empty()) {
        EXPECT_EQ(0u, peer.callIds().count(callId));
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, EndedTransaction,
                         ::testing::Values(MethodCase{"REGISTER", &startRegister, true},
                                           MethodCase{"INVITE", &startRequest<Invite>, false},
                                           MethodCase{"OPTIONS", &startRequest<Options>, false},
                                           MethodCase{"BYE", &startRequest<Bye>, false}),
                         [](const ::testing::TestParamInfo<MethodCase>& info) { return info.param.name; });

// A name server that never answers: the request is let go, its message and
// transaction freed, soon after its transaction ended, not once the lookup
// gives up minutes later. A request still in its transaction when pjsua
// ends is given up with it; neither leaves when their names answer later.
TEST(SuaResolverEndedTransaction, RequestOfANameNeverAnsweredIsLetGoWithItsTransaction)
{
    SilentPeer peer;
    HeldLookup lookup;
    PjsuaSetup setup;
    setup.lookup = lookup.function();
    const std::string port = std::to_string(peer.port());
    Outcome ended;
    Outcome atTheEnd;
    {
        Pjsua pjsua(setup);
        TransactionTimeout timeout(1000);
        const std::size_t before = poolsInUse();
        std::string callId;
        ASSERT_EQ(PJ_SUCCESS, sendRequest("OPTIONS", "sip:never.example.test:" + port, ended, callId));
        ASSERT_TRUE(lookup.waitStarted("never.example.test"));
        ASSERT_TRUE(waitFor([&] { return ended.code.load() != 0; }));
        EXPECT_EQ(PJSIP_SC_REQUEST_TIMEOUT, ended.code.load());
        // Within a few sweeps, while the lookup is still held.
        EXPECT_TRUE(waitFor([&] { return poolsInUse() <= before; }, milliseconds(5000)))
            << poolsInUse() << " pools in use, " << before << " before the request";

        ASSERT_EQ(PJ_SUCCESS, sendRequest("OPTIONS", "sip:stopping.example.test:" + port, atTheEnd, callId));
        ASSERT_TRUE(lookup.waitStarted("stopping.example.test"));
    }
    EXPECT_NE(0, atTheEnd.code.load());
    lookup.release("never.example.test");
    lookup.release("stopping.example.test");
    EXPECT_TRUE(peer.callIds(milliseconds(500)).empty());
}

namespace {

// The order of sends and transaction ends, as pjsip handles them.
std::atomic<unsigned> g_sequence{0};
std::mutex g_orderMutex;
std::map<std::string, unsigned> g_lastSent; // Call-ID -> sequence of its last send
std::map<std::string, unsigned> g_ended;    // Call-ID -> sequence of its transaction's end

std::string callIdOf(const pjsip_msg* msg)
{
    const auto* header = static_cast<const pjsip_cid_hdr*>(pjsip_msg_find_hdr(msg, PJSIP_H_CALL_ID, nullptr));
    return header ? std::string(header->id.ptr, std::size_t(header->id.slen)) : std::string();
}

pj_status_t onTxRequest(pjsip_tx_data* tdata)
{
    std::lock_guard<std::mutex> lock(g_orderMutex);
    g_lastSent[callIdOf(tdata->msg)] = ++g_sequence;
    return PJ_SUCCESS;
}

void onStressFinal(void* token, pjsip_event* event)
{
    {
        std::lock_guard<std::mutex> lock(g_orderMutex);
        g_ended[static_cast<Outcome*>(token)->callId] = ++g_sequence;
    }
    static_cast<Outcome*>(token)->code = event->body.tsx_state.tsx->status_code;
}

// Sees every request just before it leaves, after the resolver's own hook.
pjsip_module g_orderModule = {
    nullptr, nullptr, {const_cast<char*>("mod-test-order"), 14}, -1, PJSIP_MOD_PRIORITY_TRANSPORT_LAYER + 1,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &onTxRequest, nullptr, nullptr,
};

// A lookup that answers each name "n<i>.example.test" when its transaction's
// timeout is about to end, or has just ended: at the request's start plus
// the timeout plus the name's offset.
struct TimedLookup {
    std::mutex mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> due;

    pj_status_t lookup(const std::string& host, W4::SuaResolver::Addresses& out)
    {
        std::chrono::steady_clock::time_point until;
        {
            std::lock_guard<std::mutex> lock(mutex);
            until = due[host];
        }
        std::this_thread::sleep_until(until);
        pj_sockaddr address;
        pj_str_t loopback = pj_str(const_cast<char*>("127.0.0.1"));
        pj_sockaddr_init(pj_AF_INET(), &address, &loopback, 0);
        out.push_back(address);
        return PJ_SUCCESS;
    }
};

} // namespace

// Answers that come as their transactions time out, on one CPU so that the
// answer's hand-over and the timeout contend for the one polling thread: no
// request leaves after its transaction ended, every transaction ends, and
// every message and transaction is freed.
TEST(SuaResolverEndedTransaction, AnswerAsTheTransactionEndsNeitherSendsNorLeaks)
{
    cpu_set_t allowed;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one)); // pjsua's threads, made below, inherit it
    struct Restore {
        cpu_set_t set;
        ~Restore() { sched_setaffinity(0, sizeof set, &set); }
    } restore{allowed};

    {
        std::lock_guard<std::mutex> lock(g_orderMutex);
        g_lastSent.clear();
        g_ended.clear();
    }
    SilentPeer peer;
    auto timed = std::make_shared<TimedLookup>();
    PjsuaSetup setup;
    setup.lookup = [timed](const std::string& host, W4::SuaResolver::Addresses& out) {
        return timed->lookup(host, out);
    };
    Pjsua pjsua(setup);
    ASSERT_EQ(PJ_SUCCESS, pjsip_endpt_register_module(pjsua_get_pjsip_endpt(), &g_orderModule));
    constexpr unsigned TimeoutMs = 300;
    TransactionTimeout timeout(TimeoutMs);
    const std::size_t before = poolsInUse();

    constexpr int Requests = 48;
    std::vector<std::unique_ptr<Outcome>> outcomes;
    for (int i = 0; i < Requests; ++i) {
        const std::string host = "n" + std::to_string(i) + ".example.test";
        // From 12 ms before the timeout to 12 ms after it, in 0.5 ms steps.
        const auto offset = std::chrono::microseconds(500 * i - 12000);
        {
            std::lock_guard<std::mutex> lock(timed->mutex);
            timed->due[host] = std::chrono::steady_clock::now() + milliseconds(TimeoutMs) + offset;
        }
        outcomes.push_back(std::make_unique<Outcome>());
        pj_str_t method = pj_str(const_cast<char*>("OPTIONS"));
        pjsip_method options;
        pjsip_method_init_np(&options, &method);
        const std::string target = "sip:" + host + ":" + std::to_string(peer.port());
        pj_str_t uri = pj_str(const_cast<char*>(target.c_str()));
        pj_str_t from = pj_str(const_cast<char*>("<sip:tester@127.0.0.1>"));
        pjsip_tx_data* tdata = nullptr;
        ASSERT_EQ(PJ_SUCCESS, pjsip_endpt_create_request(pjsua_get_pjsip_endpt(), &options, &uri, &from, &uri,
                                                         nullptr, nullptr, -1, nullptr, &tdata));
        outcomes.back()->callId = callIdOf(tdata->msg);
        ASSERT_EQ(PJ_SUCCESS,
                  pjsip_endpt_send_request(pjsua_get_pjsip_endpt(), tdata, -1, outcomes.back().get(), &onStressFinal));
        // The resolver's four threads take the names in turn.
        std::this_thread::sleep_for(milliseconds(TimeoutMs / 4 + 5));
    }
    for (int i = 0; i < Requests; ++i)
        ASSERT_TRUE(waitFor([&] { return outcomes[i]->code.load() != 0; })) << "request " << i << " never ended";
    EXPECT_TRUE(waitFor([&] { return poolsInUse() <= before; }, milliseconds(5000)))
        << poolsInUse() << " pools in use, " << before << " before the requests";
    peer.callIds(milliseconds(200));
    std::lock_guard<std::mutex> lock(g_orderMutex);
    int late = 0;
    for (const auto& sent : g_lastSent) {
        const auto ended = g_ended.find(sent.first);
        if (ended != g_ended.end() && sent.second > ended->second)
            ++late;
    }
    EXPECT_EQ(0, late) << "requests sent after their transaction ended";
    EXPECT_EQ(std::size_t(Requests), g_ended.size());
}
