// pjsua for the resolver's tests: started with the resolver installed (and a
// lookup the test scripts), a UDP transport on loopback, and pjsua's log
// lines kept with the time they were written.
#pragma once

#include <W4SuaRegContact.h>
#include <W4SuaResolverSetup.h>

#include <pjsua-lib/pjsua.h>
#include <pjsua-lib/pjsua_internal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace W4Test {

using Clock = std::chrono::steady_clock;

// Only sleeps in 10 ms steps and never polls pjsua, so another thread must make the progress. done
// is checked at least once, and the result is false only after the limit has passed without it
// answering true.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15))
{
    auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// pjsua's log lines as "<sender> <message>", without the sender's padding.
class PjLog {
public:
    struct Line {
        int level;
        std::string text;
        Clock::time_point at;
    };

    // There is one process-wide log, because writer is a plain function pointer and has no
    // instance to write to.
    static PjLog& shared()
    {
        static PjLog log;
        return log;
    }
    // Trims trailing CR/LF and leading spaces, then drops one space of the first double space. For
    // example, "  pjsua_core.c  Started\n" becomes "pjsua_core.c Started".
    static void writer(int level, const char* text, int length)
    {
        // A zero or negative length gives an empty line rather than a bad size.
        std::string line(text, std::size_t(length > 0 ? length : 0));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        line.erase(0, line.find_first_not_of(' '));
        // pjlib puts two spaces between the sender and the message.
        auto gap = line.find("  ");
        if (gap != std::string::npos)
            line.erase(gap, 1);
        std::lock_guard<std::mutex> lock(shared().m_mutex);
        shared().m_lines.push_back({level, line, Clock::now()});
    }

    // Returns a copy taken under the lock, so callers can search it while pjsua goes on logging.
    std::vector<Line> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // The lines that are exactly this sender and message.
    std::vector<Line> exactly(const std::string& sender, const std::string& message)
    {
        std::vector<Line> found;
        for (const auto& line : lines())
            if (line.text == sender + " " + message)
                found.push_back(line);
        return found;
    }
    // Matches anywhere in the line, the sender included.
    std::vector<Line> containing(const std::string& text)
    {
        std::vector<Line> found;
        for (const auto& line : lines())
            if (line.text.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

private:
    std::mutex m_mutex;
    std::vector<Line> m_lines;
};

// A lookup the test scripts: fails a number of times, then gives its
// addresses; counts its calls and remembers the threads it ran on.
class ScriptedLookup {
public:
    explicit ScriptedLookup(unsigned failures = 0, std::vector<std::string> addresses = {"10.0.0.1"})
        : m_failures(failures), m_addresses(std::move(addresses))
    {
    }

    // The lambda captures this, so the ScriptedLookup must outlive every use of the returned
    // function.
    W4::SuaResolver::Lookup function()
    {
        return [this](const std::string& host, W4::SuaResolver::Addresses& out) { return lookup(host, out); };
    }

    unsigned calls() const { return m_calls; }
    std::thread::id lastThread()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_thread;
    }

private:
    pj_status_t lookup(const std::string&, W4::SuaResolver::Addresses& out)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The thread is recorded before the failure check, so failed attempts also update
            // lastThread.
            m_thread = std::this_thread::get_id();
        }
        // Post-increment counts every call. With failures = 2, calls 0 and 1 return PJ_ERESOLVE
        // and the third gives the addresses.
        if (m_calls++ < m_failures)
            return PJ_ERESOLVE;
        for (const auto& text : m_addresses) {
            pj_sockaddr address;
            pj_str_t host = pj_str(const_cast<char*>(text.c_str()));
            // Each address is IPv4 with port 0 and is appended to out; out is not cleared first.
            pj_sockaddr_init(pj_AF_INET(), &address, &host, 0);
            out.push_back(address);
        }
        return PJ_SUCCESS;
    }

    const unsigned m_failures;
    const std::vector<std::string> m_addresses;
    std::atomic<unsigned> m_calls{0};
    std::mutex m_mutex;
    std::thread::id m_thread;
};

// A lookup that answers 127.0.0.1 for every name.
inline pj_status_t loopbackLookup(const std::string&, W4::SuaResolver::Addresses& out)
{
    pj_sockaddr address;
    pj_str_t loopback = pj_str(const_cast<char*>("127.0.0.1"));
    pj_sockaddr_init(pj_AF_INET(), &address, &loopback, 0);
    out.push_back(address);
    return PJ_SUCCESS;
}

// A transport of the type on 127.0.0.1 at a port the system chooses, made
// after pjsua has started, with its listener taken down by the resolver.
inline pjsua_transport_id loopbackTransport(pjsip_transport_type_e type)
{
    pjsua_transport_config config;
    pjsua_transport_config_default(&config);
    config.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
    config.port = 0;
    pjsua_transport_id id = PJSUA_INVALID_ID;
    EXPECT_EQ(PJ_SUCCESS, pjsua_transport_create(type, &config, &id));
    w4sua_reg_contact_add_listener(id);
    return id;
}

using AddressEntry = std::remove_reference_t<decltype(std::declval<pjsip_server_addresses>().entry[0])>;

// The answer of one pjsip_endpt_resolve.
class Answer {
public:
    // The token is the Answer passed to pjsip_endpt_resolve, and it must stay alive until this
    // runs. Every field is set under the lock before m_done and the notify, so a woken waiter sees
    // the whole answer.
    static void callback(pj_status_t status, void* token, const pjsip_server_addresses* addresses)
    {
        auto* self = static_cast<Answer*>(token);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_status = status;
        // This separates a null address list from one with zero entries.
        self->m_hadAddresses = addresses != nullptr;
        if (addresses)
            for (unsigned i = 0; i < addresses->count; ++i)
                self->m_entries.push_back(addresses->entry[i]);
        self->m_thread = std::this_thread::get_id();
        self->m_done = true;
        self->m_changed.notify_all();
    }

    // The predicate also covers an answer that came before wait was called. The result is false
    // only if none came within the limit.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_done; });
    }
    bool done()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done;
    }
    pj_status_t status() { return locked(m_status); }
    bool hadAddresses() { return locked(m_hadAddresses); }
    std::thread::id thread() { return locked(m_thread); }
    std::vector<AddressEntry> entries() { return locked(m_entries); }

    // "address:port" of every entry.
    std::vector<std::string> printed()
    {
        std::vector<std::string> texts;
        for (const auto& entry : entries()) {
            char text[PJ_INET6_ADDRSTRLEN + 10];
            texts.emplace_back(pj_sockaddr_print(&entry.addr, text, sizeof(text), 3));
        }
        return texts;
    }

private:
    // Returns a copy made while holding the mutex, so each getter reads consistently against
    // callback.
    template <typename T> T locked(const T& value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return value;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    // This stays -1 until callback runs.
    pj_status_t m_status = -1;
    bool m_hadAddresses = false;
    std::thread::id m_thread;
    std::vector<AddressEntry> m_entries;
};

// The thread that runs pjsua's timers (its worker), found by a timer.
inline std::thread::id pollingThread()
{
    struct Found {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        std::thread::id thread;
    };
    auto found = std::make_shared<Found>();
    // The token is a void*, so a heap copy of the shared_ptr passes ownership to the callback,
    // which deletes it. Found then stays valid even if the timer fires after this function has
    // returned.
    auto* keep = new std::shared_ptr<Found>(found);
    auto record = [](void* token) {
        auto* kept = static_cast<std::shared_ptr<Found>*>(token);
        {
            std::lock_guard<std::mutex> lock((*kept)->mutex);
            (*kept)->thread = std::this_thread::get_id();
            (*kept)->done = true;
            (*kept)->changed.notify_all();
        }
        delete kept;
    };
    if (pjsua_schedule_timer2(record, keep, 0) != PJ_SUCCESS) {
        delete keep;
        return std::thread::id();
    }
    std::unique_lock<std::mutex> lock(found->mutex);
    found->changed.wait_for(lock, std::chrono::seconds(15), [&] { return found->done; });
    return found->thread;
}

// An empty tlsCertificate means no TLS transport is made.
struct PjsuaSetup {
    W4::SuaResolver::Lookup lookup;
    // TLS listener on loopback, verifying the server when it connects out.
    std::string tlsCertificate;
    std::string tlsKey;
    std::string tlsCaList;
    pjsua_callback callbacks{};
};

// pjsua in the test's process, stopped in the destructor.
class Pjsua {
public:
    // pjsua is created and initialised with its log going to PjLog at level 5. The resolver and
    // the registration hook go on the endpoint before any transport is made, and pjsua starts
    // after the transports. Failures are EXPECTs, so construction carries on after one.
    explicit Pjsua(const PjsuaSetup& setup = PjsuaSetup())
    {
        EXPECT_EQ(PJ_SUCCESS, pjsua_create());
        pjsua_config config;
        pjsua_config_default(&config);
        config.cb = setup.callbacks;
        pjsua_logging_config logging;
        pjsua_logging_config_default(&logging);
        logging.level = 5;
        logging.console_level = 5;
        // There is no time or thread decoration: only the sender, the space and the newline, which
        // writer trims back.
        logging.decor = PJ_LOG_HAS_SENDER | PJ_LOG_HAS_SPACE | PJ_LOG_HAS_NEWLINE;
        logging.cb = &PjLog::writer;
        pjsua_media_config media;
        pjsua_media_config_default(&media);
        EXPECT_EQ(PJ_SUCCESS, pjsua_init(&config, &logging, &media));
        EXPECT_EQ(PJ_SUCCESS, W4::SuaResolverSetup::install(pjsua_get_pjsip_endpt(), setup.lookup));
        // As both engines: a REGISTER removes what the registrar last accepted.
        EXPECT_EQ(PJ_SUCCESS, w4sua_reg_contact_register(pjsua_get_pjsip_endpt()));

        pjsua_transport_config transport;
        pjsua_transport_config_default(&transport);
        transport.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
        transport.port = 0;
        EXPECT_EQ(PJ_SUCCESS, pjsua_transport_create(PJSIP_TRANSPORT_UDP, &transport, &m_udp));
        // The port is read after creation because port 0 lets the system choose it.
        m_udpPort = portOf(m_udp);
        if (!setup.tlsCertificate.empty()) {
            // The pj_str fields below point into these member strings.
            m_tlsPaths = {setup.tlsCertificate, setup.tlsKey, setup.tlsCaList};
            transport.tls_setting.cert_file = pj_str(const_cast<char*>(m_tlsPaths[0].c_str()));
            transport.tls_setting.privkey_file = pj_str(const_cast<char*>(m_tlsPaths[1].c_str()));
            transport.tls_setting.ca_list_file = pj_str(const_cast<char*>(m_tlsPaths[2].c_str()));
            transport.tls_setting.verify_server = PJ_TRUE;
            EXPECT_EQ(PJ_SUCCESS, pjsua_transport_create(PJSIP_TRANSPORT_TLS, &transport, &m_tls));
            // Our pjproject build makes TLS transports without a listener;
            // this one has a certificate and serves the test's connections.
            if (m_tls >= 0) {
                pj_sockaddr local;
                pj_str_t loopback = pj_str(const_cast<char*>("127.0.0.1"));
                pj_sockaddr_init(pj_AF_INET(), &local, &loopback, 0);
                EXPECT_EQ(PJ_SUCCESS,
                          pjsip_tls_transport_lis_start(pjsua_get_var()->tpdata[m_tls].data.factory, &local, nullptr));
            }
            // The port is read after the listener has started.
            m_tlsPort = portOf(m_tls);
            w4sua_reg_contact_add_listener(m_tls);
        }
        EXPECT_EQ(PJ_SUCCESS, pjsua_start());
        // The null sound device means no audio hardware is opened.
        pjsua_set_null_snd_dev();
    }

    // pjsua_destroy takes the accounts and transports down with it.
    ~Pjsua() { pjsua_destroy(); }

    unsigned udpPort() const { return m_udpPort; }
    unsigned tlsPort() const { return m_tlsPort; }
    pjsua_transport_id udp() const { return m_udp; }
    pjsua_transport_id tls() const { return m_tls; }

    // A local account on a transport, registering nowhere.
    pjsua_acc_id addAccount(pjsua_transport_id transport)
    {
        pjsua_acc_config cfg;
        pjsua_acc_config_default(&cfg);
        std::string id = "sip:tester@127.0.0.1";
        cfg.id = pj_str(const_cast<char*>(id.c_str()));
        // No REGISTER is sent when the account is added.
        cfg.register_on_acc_add = PJ_FALSE;
        cfg.transport_id = transport;
        // RTP on a port the system chooses, RTCP on the next one.
        cfg.rtp_cfg.port = 0;
        cfg.rtp_cfg.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
        pjsua_acc_id acc = PJSUA_INVALID_ID;
        EXPECT_EQ(PJ_SUCCESS, pjsua_acc_add(&cfg, PJ_FALSE, &acc));
        return acc;
    }

    // Sends OPTIONS from the account to the target and answers the final
    // status code (or 0 when none came in time).
    int options(pjsua_acc_id acc, const std::string& target)
    {
        // A code of 0 means no final answer yet. Every final status code is nonzero, so it ends
        // the wait.
        struct Result {
            std::mutex mutex;
            std::condition_variable changed;
            int code = 0;
        };
        auto result = std::make_shared<Result>();
        // The heap copy is pjsip's token. done deletes it after a successful send; on the failure
        // paths it is deleted here, and Result outlives a late callback.
        auto* keep = new std::shared_ptr<Result>(result);
        pj_str_t method = pj_str(const_cast<char*>("OPTIONS"));
        pjsip_method options;
        pjsip_method_init_np(&options, &method);
        pj_str_t uri = pj_str(const_cast<char*>(target.c_str()));
        pjsip_tx_data* request = nullptr;
        if (pjsua_acc_create_request(acc, &options, &uri, &request) != PJ_SUCCESS) {
            delete keep;
            return 0;
        }
        auto done = [](void* token, pjsip_event* event) {
            // Called once, with the final answer or the failure.
            auto* kept = static_cast<std::shared_ptr<Result>*>(token);
            {
                std::lock_guard<std::mutex> lock((*kept)->mutex);
                (*kept)->code = event->body.tsx_state.tsx->status_code;
                (*kept)->changed.notify_all();
            }
            delete kept;
        };
        if (pjsip_endpt_send_request(pjsua_get_pjsip_endpt(), request, -1, keep, done) != PJ_SUCCESS) {
            delete keep;
            return 0;
        }
        std::unique_lock<std::mutex> lock(result->mutex);
        // Waits at most 15 s and returns 0 if no answer came by then.
        result->changed.wait_for(lock, std::chrono::seconds(15), [&] { return result->code != 0; });
        return result->code;
    }

    // Returns 0 when the transport's info cannot be read.
    static unsigned portOf(pjsua_transport_id id)
    {
        pjsua_transport_info info;
        if (pjsua_transport_get_info(id, &info) != PJ_SUCCESS)
            return 0;
        return pj_sockaddr_get_port(&info.local_addr);
    }

private:
    // These stay -1 until the matching transport is created.
    pjsua_transport_id m_udp = -1;
    pjsua_transport_id m_tls = -1;
    unsigned m_udpPort = 0;
    unsigned m_tlsPort = 0;
    std::vector<std::string> m_tlsPaths;
};

} // namespace W4Test
