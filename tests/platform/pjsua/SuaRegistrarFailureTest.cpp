// Registrations over TCP and TLS to a registrar named by host name whose
// connection fails at once (nothing listens, or the listener accepts and
// resets), with pjsua and the resolver in the test's process. Built with
// AddressSanitizer: a transport used after pjsip freed it ends the test.
//
// The process is pinned to one CPU and the registering thread runs at idle
// priority, so that the resolver's thread and pjsip's worker open, refuse and
// free the connection before the registering thread goes on.
#include "W4AsanTestOptions.h"
#include "W4ResolveTestSupport.h"

#include <W4LoopbackSocket.h>

#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace W4Test;

namespace {

// The registration answers pjsua reported, in order.
std::mutex g_mutex;
std::vector<int> g_codes;
std::string g_reason;
std::map<pjsua_acc_id, std::string> g_reasons;

void onRegState(pjsua_acc_id acc, pjsua_reg_info* info)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_codes.push_back(info->cbparam ? info->cbparam->code : -1);
    g_reason = info->cbparam ? std::string(info->cbparam->reason.ptr, std::size_t(info->cbparam->reason.slen)) : "";
    g_reasons[acc] = g_reason;
}

// The reason of the account's last answer, or "" before one.
std::string reasonOf(pjsua_acc_id acc)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_reasons.find(acc);
    return found == g_reasons.end() ? std::string() : found->second;
}

std::string lastReason()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_reason;
}

std::size_t answers()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_codes.size();
}

int lastAnswer()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_codes.empty() ? 0 : g_codes.back();
}

// A TCP port on loopback: closed (nothing listens) or one whose listener
// accepts every connection and resets it at once.
class Registrar {
public:
    enum class Kind { Closed, Resets };

    explicit Registrar(Kind kind)
    {
        m_fd = W4Test::boundLoopbackTcp(m_port);
        if (kind == Kind::Closed) {
            // Bound but not listening: the port stays ours and refuses.
            return;
        }
        ::listen(m_fd, 16);
        m_thread = std::thread([this] {
            for (;;) {
                int peer = ::accept(m_fd, nullptr, nullptr);
                if (peer < 0)
                    return;
                linger reset{1, 0};
                ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(peer);
            }
        });
    }
    ~Registrar()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
    }

    unsigned port() const { return m_port; }

private:
    int m_fd = -1;
    unsigned m_port = 0;
    std::thread m_thread;
};

// Pins the calling thread (and the threads it starts afterwards) to the CPU
// it runs on; undone on destruction.
class PinnedToOneCpu {
public:
    PinnedToOneCpu()
    {
        sched_getaffinity(0, sizeof m_saved, &m_saved);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    ~PinnedToOneCpu() { sched_setaffinity(0, sizeof m_saved, &m_saved); }

private:
    cpu_set_t m_saved;
};

// The calling thread at idle priority while it lives.
class IdlePriority {
public:
    IdlePriority()
    {
        sched_param none{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
    }
    ~IdlePriority()
    {
        sched_param none{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &none);
    }
};

// Writes pjsua's log as the fixture does, and holds the thread that opens a
// TLS connection just after it started connecting: pjsip's worker meanwhile
// sees the connection refused, before the request is handed to it.
void slowConnectWriter(int level, const char* text, int length)
{
    PjLog::writer(level, text, length);
    std::string line(text, std::size_t(length > 0 ? length : 0));
    if (line.find("TLS transport") != std::string::npos && line.find("is connecting to") != std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Writes pjsua's log as the fixture does, and holds pjsip's worker for a
// while once it has seen a TCP connect refused, before it fails the
// requests waiting for that connection.
void slowRefusalWriter(int level, const char* text, int length)
{
    PjLog::writer(level, text, length);
    std::string line(text, std::size_t(length > 0 ? length : 0));
    if (line.find("TCP connect() error") != std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

pjsua_acc_id addAccount(pjsua_transport_id transport, const std::string& type, unsigned port,
                        const std::string& host = "localhost")
{
    pjsua_acc_config cfg;
    pjsua_acc_config_default(&cfg);
    const std::string id = "sip:tester@" + host;
    const std::string registrar = "sip:" + host + ":" + std::to_string(port) + ";transport=" + type;
    cfg.id = pj_str(const_cast<char*>(id.c_str()));
    cfg.reg_uri = pj_str(const_cast<char*>(registrar.c_str()));
    cfg.register_on_acc_add = PJ_FALSE;
    cfg.reg_retry_interval = 0;
    cfg.transport_id = transport;
    pjsua_acc_id acc = PJSUA_INVALID_ID;
    EXPECT_EQ(PJ_SUCCESS, pjsua_acc_add(&cfg, PJ_FALSE, &acc));
    return acc;
}

unsigned transportCount()
{
    return pjsip_tpmgr_get_transport_count(pjsip_endpt_get_tpmgr(pjsua_get_pjsip_endpt()));
}

struct Case {
    const char* name;
    pjsip_transport_type_e type;
    const char* param;
    Registrar::Kind registrar;
};

const Case Cases[] = {
    {"TCP, nothing listening", PJSIP_TRANSPORT_TCP, "tcp", Registrar::Kind::Closed},
    {"TCP, accept then reset", PJSIP_TRANSPORT_TCP, "tcp", Registrar::Kind::Resets},
    {"TLS, nothing listening", PJSIP_TRANSPORT_TLS, "tls", Registrar::Kind::Closed},
    {"TLS, accept then reset", PJSIP_TRANSPORT_TLS, "tls", Registrar::Kind::Resets},
};

} // namespace

TEST(SuaRegistrarFailure, RegisteringAndDeregisteringAtARegistrarThatFailsAtOnceIsAnsweredEveryTime)
{
    // Every round names the registrar anew, so that the name is looked up
    // and the connection opened on the resolver's thread while this one is
    // still in pjsua_acc_set_registration (a name looked up a moment ago
    // would be answered at once, on this thread).
    PinnedToOneCpu pinned;
    PjsuaSetup setup;
    setup.lookup = &loopbackLookup;
    setup.callbacks.on_reg_state2 = &onRegState;
    Pjsua pjsua(setup);
    pjsua_transport_id tcp = loopbackTransport(PJSIP_TRANSPORT_TCP);
    pjsua_transport_id tls = loopbackTransport(PJSIP_TRANSPORT_TLS);

    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        Registrar registrar(c.registrar);
        for (int round = 0; round < 25; ++round) {
            const std::string host = "registrar" + std::to_string(round) + "." + c.param + ".example.test";
            pjsua_acc_id acc = addAccount(c.type == PJSIP_TRANSPORT_TCP ? tcp : tls, c.param, registrar.port(), host);
            {
                IdlePriority idle;
                for (pj_bool_t renew : {PJ_TRUE, PJ_FALSE}) {
                    std::size_t before = answers();
                    pj_status_t status = pjsua_acc_set_registration(acc, renew);
                    // pjsua ends a failed registration: there is nothing to
                    // deregister then. A deregistration that finds the
                    // connection failed before it returns is answered too.
                    if (status != PJ_SUCCESS) {
                        EXPECT_FALSE(renew) << "round " << round << ": " << status;
                        continue;
                    }
                    ASSERT_TRUE(waitFor([&] { return answers() > before; }, std::chrono::seconds(10)))
                        << "round " << round << (renew ? " register" : " deregister");
                    EXPECT_GE(lastAnswer(), 400) << "round " << round;
                }
            }
            pjsua_acc_del(acc);
        }
    }
}

TEST(SuaRegistrarFailure, TlsRegistrationToARefusedPortEndsWithTheRefusalAndLeavesNoConnection)
{
    // Every round names the registrar anew, so that it is looked up on the
    // resolver's thread (a name looked up a moment ago is answered at once).
    PjsuaSetup setup;
    setup.lookup = &loopbackLookup;
    setup.callbacks.on_reg_state2 = &onRegState;
    Pjsua pjsua(setup);
    pjsua_transport_id tls = loopbackTransport(PJSIP_TRANSPORT_TLS);
    pj_log_set_log_func(&slowConnectWriter);
    Registrar registrar(Registrar::Kind::Closed);
    const unsigned idle = transportCount();

    for (int round = 0; round < 3; ++round) {
        pjsua_acc_id acc = addAccount(tls, "tls", registrar.port(), "registrar" + std::to_string(round) + ".example.test");
        std::size_t before = answers();
        auto start = Clock::now();
        ASSERT_EQ(PJ_SUCCESS, pjsua_acc_set_registration(acc, PJ_TRUE));
        ASSERT_TRUE(waitFor([&] { return answers() > before; }, std::chrono::seconds(10))) << "round " << round;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(PJSIP_SC_SERVICE_UNAVAILABLE, lastAnswer()) << "round " << round;
        EXPECT_EQ("Connection refused", lastReason()) << "round " << round;
        // The transport has no listener (port 0): its Contact still names
        // the connection, with its port, as for a registrar by address.
        const auto sent = PjLog::shared().containing("REGISTER sip:registrar" + std::to_string(round) + ".");
        ASSERT_FALSE(sent.empty()) << "round " << round;
        const std::string& text = sent.front().text;
        const auto contact = text.find("\nContact: <sip:tester@127.0.0.1:");
        EXPECT_NE(std::string::npos, contact) << text;
        pjsua_acc_del(acc);
        EXPECT_TRUE(waitFor([&] { return transportCount() <= idle; }, std::chrono::seconds(5)))
            << "round " << round << ": " << transportCount() << " transports";
    }
    pj_log_set_log_func(&PjLog::writer);
}

// Two accounts register at a TCP registrar named by host name whose port is
// closed: the second REGISTER is handed to the connection the first one
// opened while pjsip's worker is handling its refusal. Both fail with the
// refusal, every time, never with the error of a write to the refused socket.
TEST(SuaRegistrarFailure, TcpRegistrationsToARefusedPortEndWithTheRefusalEveryTime)
{
    PjsuaSetup setup;
    setup.lookup = &loopbackLookup;
    setup.callbacks.on_reg_state2 = &onRegState;
    Pjsua pjsua(setup);
    pjsua_transport_id tcp = loopbackTransport(PJSIP_TRANSPORT_TCP);
    pj_log_set_log_func(&slowRefusalWriter);
    Registrar registrar(Registrar::Kind::Closed);

    for (int round = 0; round < 6; ++round) {
        const std::string host = "refusing" + std::to_string(round) + ".example.test";
        pjsua_acc_id first = addAccount(tcp, "tcp", registrar.port(), host);
        pjsua_acc_id second = addAccount(tcp, "tcp", registrar.port(), host);
        const std::size_t refusals = PjLog::shared().containing("TCP connect() error").size();
        ASSERT_EQ(PJ_SUCCESS, pjsua_acc_set_registration(first, PJ_TRUE));
        ASSERT_TRUE(waitFor([&] { return PjLog::shared().containing("TCP connect() error").size() > refusals; }))
            << "round " << round;
        // The name is known now: this REGISTER leaves at once, on this thread.
        pjsua_acc_set_registration(second, PJ_TRUE);
        EXPECT_TRUE(waitFor([&] { return !reasonOf(first).empty() && !reasonOf(second).empty(); }))
            << "round " << round;
        EXPECT_EQ("Connection refused", reasonOf(first)) << "round " << round;
        EXPECT_EQ("Connection refused", reasonOf(second)) << "round " << round;
        pjsua_acc_del(first);
        pjsua_acc_del(second);
    }
    pj_log_set_log_func(&PjLog::writer);
}
