#include "W4SuaResolver.h"

#include "W4SuaProviderServers.h"

#include <pj/addr_resolv.h>
#include <pj/ip_helper.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>
#include <pjsua-lib/pjsua_internal.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace W4 {

namespace {

// pjsip's own resolver logs under this name; the lines keep it.
const char* const Sender = "sip_resolve.c";

using Clock = std::chrono::steady_clock;

// What a request asked for, copied out of pjsip's pool: the pool belongs to the
// request and must not be touched from the lookup threads.
struct Target {
    std::string host;
    int port = 0;
    pjsip_transport_type_e givenType = PJSIP_TRANSPORT_UNSPECIFIED;
    pjsip_transport_type_e type = PJSIP_TRANSPORT_UNSPECIFIED;
};

struct Job {
    Target target;
    void* token = nullptr;
    pjsip_resolver_callback* callback = nullptr;
    // The target's count of forgets when the job came: an answer looked up
    // before a later forget does not serve it.
    std::uint64_t forgets = 0;
    // The transaction whose message waits for the answer, or null (a
    // message sent without one, a test's own lookup). The job holds a
    // reference to its group lock until it is answered; tdata is held by
    // pjsip's send until then.
    pjsip_transaction* tsx = nullptr;
    pjsip_tx_data* tdata = nullptr;
    // Tells the queued jobs apart.
    std::uint64_t id = 0;
};

// The callbacks pjsip gives a lookup whose token is its pjsip_send_state:
// that of pjsip_endpt_send_request_stateless() and that of
// pjsip_endpt_send_response(), found once at install (probe()).
std::atomic<pjsip_resolver_callback*> g_requestCallback{nullptr};
std::atomic<pjsip_resolver_callback*> g_responseCallback{nullptr};

int ipVersion(const pj_str_t& host)
{
    pj_in_addr v4;
    pj_in6_addr v6;
    if (pj_inet_pton(pj_AF_INET(), &host, &v4) == PJ_SUCCESS)
        return 4;
    if (pj_inet_pton(pj_AF_INET6(), &host, &v6) == PJ_SUCCESS)
        return 6;
    return 0;
}

pjsip_transport_type_e chosenType(const pjsip_host_info& target)
{
    if (target.type != PJSIP_TRANSPORT_UNSPECIFIED)
        return target.type;
    if (target.flag & PJSIP_TRANSPORT_SECURE)
        return PJSIP_TRANSPORT_TLS;
    if (target.flag & PJSIP_TRANSPORT_RELIABLE)
        return PJSIP_TRANSPORT_TCP;
    return PJSIP_TRANSPORT_UDP;
}

const char* givenTypeName(const Target& target)
{
    return pjsip_transport_get_type_name(target.givenType);
}

void logLookupStart(const Target& target)
{
    PJ_LOG(5, (Sender,
               "DNS resolver not available, target '%.*s:%d' type=%s will be resolved with getaddrinfo()",
               int(target.host.size()), target.host.data(), target.port, givenTypeName(target)));
}

void logAttemptFailed(const Target& target)
{
    PJ_LOG(5, (Sender, "resolving target '%.*s:%d' type=%s with getaddrinfo() failed, wait before next attempt",
               int(target.host.size()), target.host.data(), target.port, givenTypeName(target)));
}

// The failure report: the log line, then the callback without an answer.
void fail(const Job& job, pj_status_t status)
{
    char text[PJ_ERR_MSG_SIZE];
    pj_strerror(status, text, sizeof(text));
    PJ_LOG(4, (Sender, "Failed to resolve '%.*s'. Err=%d (%s)", int(job.target.host.size()),
               job.target.host.data(), status, text));
    (*job.callback)(status, job.token, nullptr);
}

// Turns the addresses into the answer, each entry with the target's port or
// the default port of its transport type, and hands it over.
void succeed(const Job& job, const SuaResolver::Addresses& addresses)
{
    pjsip_server_addresses answer;
    pj_bzero(&answer, sizeof(answer));
    answer.count = unsigned(std::min<std::size_t>(addresses.size(), SuaResolver::MaxAddresses));
    const Target& target = job.target;
    // Who may ring the phone follows its provider's names (W4SuaProviderServers.h).
    pj_str_t host;
    pj_strset(&host, const_cast<char*>(target.host.data()), pj_ssize_t(target.host.size()));
    if (ipVersion(host) == 0)
        w4sua_provider_name_resolved(target.host, addresses);
    for (unsigned i = 0; i < answer.count; ++i) {
        auto& entry = answer.entry[i];
        pj_sockaddr_cp(&entry.addr, &addresses[i]);
        int type = target.type;
        if (entry.addr.addr.sa_family == pj_AF_INET6())
            type |= PJSIP_TRANSPORT_IPV6;
        else
            type &= ~PJSIP_TRANSPORT_IPV6;
        auto entryType = pjsip_transport_type_e(type);
        pj_uint16_t port = target.port != 0 ? pj_uint16_t(target.port)
                                            : pj_uint16_t(pjsip_transport_get_default_port_for_type(entryType));
        pj_sockaddr_set_port(&entry.addr, port);
        char printed[PJ_INET6_ADDRSTRLEN + 10];
        PJ_LOG(5, (Sender, "Target '%.*s:%d' type=%s resolved to '%s' type=%s (%s)", int(target.host.size()),
                   target.host.data(), target.port, givenTypeName(target),
                   pj_sockaddr_print(&entry.addr, printed, sizeof(printed), 3),
                   pjsip_transport_get_type_name(entryType), pjsip_transport_get_type_desc(entryType)));
        entry.type = entryType;
        entry.priority = 0;
        entry.weight = 0;
        entry.addr_len = pj_sockaddr_get_len(&entry.addr);
    }
    (*job.callback)(PJ_SUCCESS, job.token, &answer);
}

// Whether the job's transaction no longer waits for the message: it ended
// (timed out, terminated, its layer stopped) and took itself off the message,
// as pjsip's transaction does on its end, so that the message must not
// leave. Called with the transaction's group lock held.
bool transactionEnded(const Job& job)
{
    const int id = pjsip_tsx_layer_instance()->id;
    return id < 0 || job.tdata->mod_data[id] != job.tsx;
}

// The transactions whose messages wait for a lookup, with the count of
// their jobs. A job is counted from before it is queued until it is answered
// under its transaction's group lock, so that a thread holding that lock sees
// whether the message is still unsent (SuaResolver::awaitsLookup). Each
// counted transaction is kept by its job's reference to its group lock.
std::mutex g_awaitingMutex;
std::map<const pjsip_transaction*, unsigned> g_awaiting;

void countAwaiting(const pjsip_transaction* tsx)
{
    std::lock_guard<std::mutex> lock(g_awaitingMutex);
    ++g_awaiting[tsx];
}

void uncountAwaiting(const pjsip_transaction* tsx)
{
    std::lock_guard<std::mutex> lock(g_awaitingMutex);
    const auto found = g_awaiting.find(tsx);
    if (found != g_awaiting.end() && --found->second == 0)
        g_awaiting.erase(found);
}

// The answer of a job whose transaction ended: pjsip's send is told it was
// cancelled, so that it sends nothing and lets its message go.
void drop(const Job& job)
{
    PJ_LOG(4, (Sender, "Request to '%.*s' not sent: its transaction ended while the name was looked up",
               int(job.target.host.size()), job.target.host.data()));
    (*job.callback)(PJ_ECANCELLED, job.token, nullptr);
}

// Answers the job with the addresses (status PJ_SUCCESS) or the failure, or
// drops it when its transaction ended meanwhile. A transaction's job is
// answered under the transaction's group lock, as pjsip sends from its
// transaction, so that the transaction cannot end between the look at it and
// the send; the job's reference to the lock is then given back.
void answer(const Job& job, pj_status_t status, const SuaResolver::Addresses& addresses)
{
    pj_grp_lock_t* lock = job.tsx ? job.tsx->grp_lock : nullptr;
    if (lock) {
        pj_grp_lock_acquire(lock);
        uncountAwaiting(job.tsx);
    }
    if (lock && transactionEnded(job))
        drop(job);
    else if (status == PJ_SUCCESS)
        succeed(job, addresses);
    else
        fail(job, status);
    if (lock) {
        pj_grp_lock_release(lock);
        pj_grp_lock_dec_ref(lock);
    }
}

// Notes the transaction that sends the message, when the lookup is pjsip's
// for a transaction's message (its send state's token is the transaction,
// which marked the message as its own), and takes a reference to its group
// lock. Called on the thread that sends, which holds that lock.
void noteTransaction(Job& job)
{
    if (job.callback != g_requestCallback.load() && job.callback != g_responseCallback.load())
        return;
    const auto* state = static_cast<const pjsip_send_state*>(job.token);
    const int id = pjsip_tsx_layer_instance()->id;
    if (id < 0 || !state || !state->tdata || !state->token || !state->app_cb ||
        state->tdata->mod_data[id] != state->token)
        return;
    job.tsx = static_cast<pjsip_transaction*>(state->token);
    job.tdata = state->tdata;
    pj_grp_lock_add_ref(job.tsx->grp_lock);
}

// Gives back the job's reference to its transaction's group lock, for a job
// answered by the caller's thread itself.
void forgetTransaction(Job& job)
{
    if (job.tsx)
        pj_grp_lock_dec_ref(job.tsx->grp_lock);
    job.tsx = nullptr;
    job.tdata = nullptr;
}

// One lookup. True when it gave at least one address.
bool attempt(const SuaResolver::Lookup& lookup, const Job& job, SuaResolver::Addresses& addresses)
{
    addresses.clear();
    pj_status_t status = lookup(job.target.host, addresses);
    return status == PJ_SUCCESS && !addresses.empty();
}

// Whether two addresses name the same host, whatever their ports.
bool sameHost(const pj_sockaddr& a, const pj_sockaddr& b)
{
    return a.addr.sa_family == b.addr.sa_family &&
           pj_memcmp(pj_sockaddr_get_addr(&a), pj_sockaddr_get_addr(&b), unsigned(pj_sockaddr_get_addr_len(&a))) == 0;
}

// The name of a target as the cache and the queue know it: the host without
// regard to case, the port and the transport type.
std::string targetKey(const Target& target)
{
    std::string key = target.host;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return key + "|" + std::to_string(target.port) + "|" + std::to_string(int(target.type));
}

// The lookups of one endpoint, on threads of their own.
//
// Requests to one target are answered in the order pjsip asked, one after the
// other on one thread, and pjsip sends each message from its answer: a
// request never overtakes an earlier one to the same host (the ACK of a 2xx
// and the BYE after it, or a dialog's requests in a row). A target whose
// lookup is under way keeps later requests waiting behind it; its answer then
// serves them all, and is kept for CacheMs, during which requests to the
// target are answered at once on the caller's thread, as an IP address is.
// A failed attempt puts the target back in the queue, due RetryDelayMs later,
// so a name that keeps failing holds a thread only while it is being looked
// up; failures are not kept.
//
// A lookup's answer is handed to pjsip on the thread that polls the
// endpoint's events (a timer of the endpoint, due at once; a byte on a socket
// pair in its I/O queue ends the poll's wait), never on a lookup thread:
// pjsip's transaction layer reads a request's transaction from the message
// without the transaction's lock when a send completes
// (sip_transaction.c, send_msg_callback), so a send completed on another
// thread than the one that handles the answer to it could reach a
// transaction that answer had just ended and freed. pjsip's own DNS resolver
// answers on the polling thread too.
class Service;

// Tests only: called on a lookup thread just before it schedules the hand-off.
std::atomic<W4::SuaResolver::BeforeDelivery> g_beforeDelivery{nullptr};

// The service of the endpoint the resolver is installed on, if any.
std::shared_ptr<Service> currentService();

class Service : public std::enable_shared_from_this<Service> {
public:
    Service(pjsip_endpoint* endpoint, SuaResolver::Lookup lookup)
        : m_endpoint(endpoint), m_lookup(std::move(lookup))
    {
        pj_timer_entry_init(&m_delivery, 0, this, &Service::onDeliveryTimer);
        pj_timer_entry_init(&m_sweep, 0, this, &Service::onSweepTimer);
    }

    pjsip_endpoint* endpoint() const { return m_endpoint; }
    const SuaResolver::Lookup& lookup() const { return m_lookup; }

    // Each thread holds the service, so that one left to its lookup at stop()
    // still finds it when the lookup returns.
    void start()
    {
        openWake();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (unsigned i = 0; i < SuaResolver::Threads; ++i) {
            ++m_running;
            m_threads.emplace_back([self = shared_from_this()] {
                self->run();
                std::lock_guard<std::mutex> lock(self->m_mutex);
                --self->m_running;
                self->m_ended.notify_all();
            });
        }
    }

    // An address a connection could not reach (no answer, refused), or that
    // a request went past to its name's next address: for DownMs its names
    // answer with their other addresses first.
    void markDown(const pj_sockaddr& address)
    {
        std::lock_guard<std::mutex> lock(m_downMutex);
        const auto until = Clock::now() + std::chrono::milliseconds(SuaResolver::downMs());
        m_accepted.erase(std::remove_if(m_accepted.begin(), m_accepted.end(),
                                        [&](const pj_sockaddr& accepted) { return sameHost(accepted, address); }),
                         m_accepted.end());
        for (auto& down : m_down)
            if (sameHost(down.first, address)) {
                down.second = until;
                return;
            }
        if (m_down.size() >= SuaResolver::MaxAddresses * 4)
            m_down.pop_front();
        m_down.emplace_back(address, until);
    }

    // An address whose registrar accepted a registration: it comes first
    // among its names' addresses until it is down or the network changes.
    void markAccepted(const pj_sockaddr& address)
    {
        std::lock_guard<std::mutex> lock(m_downMutex);
        for (const auto& accepted : m_accepted)
            if (sameHost(accepted, address))
                return;
        if (m_accepted.size() >= SuaResolver::MaxAddresses)
            m_accepted.pop_front();
        m_accepted.push_back(address);
    }

    // The addresses: where a registrar accepted a registration first, those
    // that were down lately last (each part in its order).
    void liveFirst(SuaResolver::Addresses& addresses)
    {
        std::lock_guard<std::mutex> lock(m_downMutex);
        const auto now = Clock::now();
        m_down.erase(std::remove_if(m_down.begin(), m_down.end(), [&](const auto& down) { return down.second <= now; }),
                     m_down.end());
        std::stable_partition(addresses.begin(), addresses.end(), [&](const pj_sockaddr& address) {
            return std::none_of(m_down.begin(), m_down.end(),
                                [&](const auto& down) { return sameHost(down.first, address); });
        });
        std::stable_partition(addresses.begin(), addresses.end(), [&](const pj_sockaddr& address) {
            return std::any_of(m_accepted.begin(), m_accepted.end(),
                               [&](const pj_sockaddr& accepted) { return sameHost(accepted, address); });
        });
    }

    enum class Taken { Queued, Cached, Stopped };

    // Queues the job behind the target's earlier ones, or finds the target's
    // answer in the cache (addresses filled) when nothing waits for it.
    // Stopped once the service stops: the caller then resolves by itself.
    Taken enqueue(Job job, SuaResolver::Addresses& cached)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return Taken::Stopped;
        const std::string key = targetKey(job.target);
        auto now = Clock::now();
        pruneLocked(now);
        Entry& entry = m_targets[key];
        if (!entry.busy && entry.cachedUntil > now) {
            cached = entry.addresses;
            return Taken::Cached;
        }
        logLookupStart(job.target);
        job.forgets = entry.forgets;
        job.id = ++m_jobs;
        if (job.tsx && !m_sweepScheduled)
            m_sweepScheduled = scheduleLocked(m_sweep, SuaResolver::SweepMs);
        entry.waiting.push_back(std::move(job));
        if (!entry.busy) {
            entry.busy = true;
            entry.failures = 0;
            m_queue.emplace(now, key);
            m_wake.notify_one();
        }
        return Taken::Queued;
    }

    // Drops the kept answers: all of them, or those of names with the
    // address (its port aside), so that the next request looks the name up
    // again. A lookup under way still answers the requests that were waiting
    // for it, but neither a request that comes later nor the cache. Dropping
    // them all (the network changed) also drops what was down: an address
    // unreachable on the old network may be reachable on the new one.
    void forget(const pj_sockaddr* address = nullptr)
    {
        if (!address) {
            std::lock_guard<std::mutex> lock(m_downMutex);
            m_down.clear();
            m_accepted.clear();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& item : m_targets) {
            Entry& entry = item.second;
            const bool named = !address || std::any_of(entry.addresses.begin(), entry.addresses.end(),
                                                        [address](const pj_sockaddr& known) {
                                                            return sameHost(known, *address);
                                                        });
            if (named) {
                entry.cachedUntil = Clock::time_point();
                ++entry.forgets;
            }
        }
    }

    // Lets lookups under way finish for a short while (a name server that
    // does not answer holds getaddrinfo for many seconds, and nothing can cut
    // it short), then reports every job still waiting as cancelled, while the
    // endpoint's transaction layer is still there. A thread still in its
    // lookup is left to it: it answers nothing and ends when it returns.
    void stop()
    {
        bool ended = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_stopping)
                return;
            m_stopping = true;
            m_wake.notify_all();
            ended = m_ended.wait_for(lock, std::chrono::milliseconds(SuaResolver::StopWaitMs),
                                     [this] { return m_running == 0; });
        }
        for (auto& thread : m_threads) {
            if (ended)
                thread.join();
            else
                thread.detach();
        }
        m_threads.clear();
        pjsip_endpt_cancel_timer(m_endpoint, &m_delivery);
        pjsip_endpt_cancel_timer(m_endpoint, &m_sweep);
        closeWake();
        std::map<std::string, Entry> left;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            left.swap(m_targets);
            m_queue.clear();
            m_ready.clear();
        }
        for (auto& item : left)
            for (auto& job : item.second.waiting)
                answer(job, PJ_ECANCELLED, SuaResolver::Addresses());
    }

private:
    struct Entry {
        // Jobs not yet answered, in the order they came.
        std::deque<Job> waiting;
        // A lookup or the answering of waiting jobs is under way.
        bool busy = false;
        unsigned failures = 0;
        // The last lookup's outcome: PJ_SUCCESS (addresses) or PJ_ERESOLVE.
        pj_status_t status = PJ_SUCCESS;
        // How often the target's answers were forgotten.
        std::uint64_t forgets = 0;
        // The count of forgets when the last lookup started: its answer
        // serves the jobs that came before.
        std::uint64_t answerForgets = 0;
        SuaResolver::Addresses addresses;
        Clock::time_point cachedUntil;
    };

    // Forgets idle targets whose answer is out of date, so that the map
    // holds only the targets in use.
    void pruneLocked(Clock::time_point now)
    {
        if (m_targets.size() < 64)
            return;
        for (auto it = m_targets.begin(); it != m_targets.end();) {
            if (!it->second.busy && it->second.cachedUntil <= now)
                it = m_targets.erase(it);
            else
                ++it;
        }
    }

    void run()
    {
        pj_thread_desc descriptor;
        pj_bzero(descriptor, sizeof(descriptor));
        pj_thread_t* thread = nullptr;
        if (!pj_thread_is_registered())
            pj_thread_register("w4resolve", descriptor, &thread);

        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            if (m_queue.empty()) {
                m_wake.wait(lock);
                continue;
            }
            auto due = m_queue.begin()->first;
            if (Clock::now() < due) {
                m_wake.wait_until(lock, due);
                continue;
            }
            std::string key = std::move(m_queue.begin()->second);
            m_queue.erase(m_queue.begin());
            process(key, lock);
        }
    }

    // Looks the target up without the lock, then hands its waiting jobs to
    // the polling thread (or puts it back for a retry). Called and returns
    // with the lock held.
    void process(const std::string& key, std::unique_lock<std::mutex>& lock)
    {
        Entry& entry = m_targets[key];
        if (entry.waiting.empty()) {
            entry.busy = false;
            return;
        }
        const Job first = entry.waiting.front();
        // The answer serves the jobs that came before the lookup started.
        const std::uint64_t forgets = entry.forgets;
        if (entry.failures >= SuaResolver::Attempts) {
            entry.status = PJ_ERESOLVE;
        } else {
            SuaResolver::Addresses addresses;
            lock.unlock();
            bool found = attempt(m_lookup, first, addresses);
            lock.lock();
            // stop() took the targets and answered their jobs meanwhile; the
            // endpoint may be gone.
            if (m_stopping)
                return;
            if (!found) {
                logAttemptFailed(first.target);
                ++entry.failures;
                // A target that fails while the service stops is reported by stop().
                m_queue.emplace(Clock::now() + std::chrono::milliseconds(SuaResolver::RetryDelayMs), key);
                m_wake.notify_one();
                return;
            }
            entry.status = PJ_SUCCESS;
            entry.addresses = std::move(addresses);
            if (entry.forgets == forgets)
                entry.cachedUntil = Clock::now() + std::chrono::milliseconds(SuaResolver::CacheMs);
        }
        entry.answerForgets = forgets;
        // The target stays busy until its jobs are answered: later ones wait
        // behind them.
        m_ready.push_back(key);
        if (m_deliveryScheduled)
            return;
        // Scheduled with the lock held, after the look at m_stopping above:
        // stop() sets m_stopping under the lock before it cancels the timer,
        // so no thread schedules it after that cancel, on a timer heap the
        // endpoint's end then frees. The timer heap calls its callbacks
        // without its own lock, so none waits for this one with the heap's
        // lock held.
        if (auto hook = g_beforeDelivery.load())
            hook();
        m_deliveryScheduled = scheduleDeliveryLocked();
        if (!m_deliveryScheduled)
            return;
        lock.unlock();
        wakePolling();
        lock.lock();
    }

    // Due at once on the endpoint's timer heap; called with m_mutex held.
    bool scheduleDeliveryLocked() { return scheduleLocked(m_delivery, 0); }

    // Called with m_mutex held, while the service is not stopping: stop()
    // cancels the timers after it set m_stopping, under the lock.
    bool scheduleLocked(pj_timer_entry& timer, unsigned delayMs)
    {
        pj_time_val delay = {long(delayMs / 1000), long(delayMs % 1000)};
        if (pjsip_endpt_schedule_timer(m_endpoint, &timer, &delay) != PJ_SUCCESS) {
            PJ_LOG(1, (Sender, "Cannot schedule the answers of name lookups"));
            return false;
        }
        return true;
    }

    static void onSweepTimer(pj_timer_heap_t*, pj_timer_entry* entry)
    {
        auto service = currentService();
        if (service && service.get() == entry->user_data)
            service->sweep();
    }

    // On the polling thread, every SweepMs while transactions' messages wait
    // for their names: drops those whose transaction ended, so that a
    // message is let go with its transaction rather than held until its
    // name's lookup ends (a name server that never answers holds it for
    // minutes). A name whose jobs are all dropped is looked up no more.
    void sweep()
    {
        std::vector<Job> waiting;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sweepScheduled = false;
            if (m_stopping)
                return;
            for (const auto& item : m_targets)
                for (const auto& job : item.second.waiting)
                    if (job.tsx)
                        waiting.push_back(job);
        }
        // Looked at without m_mutex: a thread that holds a transaction's
        // lock takes m_mutex when it sends.
        std::vector<std::uint64_t> ended;
        for (const auto& job : waiting) {
            pj_grp_lock_acquire(job.tsx->grp_lock);
            if (transactionEnded(job))
                ended.push_back(job.id);
            pj_grp_lock_release(job.tsx->grp_lock);
        }
        std::vector<Job> dropped;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                return; // stop() answers them all
            bool more = false;
            for (auto& item : m_targets) {
                auto& jobs = item.second.waiting;
                for (auto it = jobs.begin(); it != jobs.end();) {
                    if (it->tsx && std::find(ended.begin(), ended.end(), it->id) != ended.end()) {
                        dropped.push_back(std::move(*it));
                        it = jobs.erase(it);
                    } else {
                        more = more || it->tsx;
                        ++it;
                    }
                }
            }
            if (more && !m_sweepScheduled)
                m_sweepScheduled = scheduleLocked(m_sweep, SuaResolver::SweepMs);
        }
        for (const auto& job : dropped)
            answer(job, PJ_ECANCELLED, SuaResolver::Addresses());
    }

    // Ends the polling thread's wait, so that the delivery timer is seen at once.
    void wakePolling()
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        if (m_wakeWriter >= 0)
            (void)::send(m_wakeWriter, "w", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    static void onDeliveryTimer(pj_timer_heap_t*, pj_timer_entry* entry)
    {
        // The service that scheduled it, if it is still the endpoint's.
        auto service = currentService();
        if (service && service.get() == entry->user_data)
            service->deliver();
    }

    // On the polling thread: answers the jobs of the targets looked up, in
    // the order their lookups ended, and each target's in the order they came.
    void deliver()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_deliveryScheduled = false;
        while (!m_stopping && !m_ready.empty()) {
            const std::string key = std::move(m_ready.front());
            m_ready.pop_front();
            auto found = m_targets.find(key);
            if (found == m_targets.end())
                continue;
            // The entry is busy: nothing erases it but stop(), after which
            // m_stopping holds.
            Entry& entry = found->second;
            const pj_status_t status = entry.status;
            const SuaResolver::Addresses addresses = entry.addresses;
            // Jobs that come while these are answered wait behind them; those
            // that came after a forget get a lookup of their own, in turn.
            bool again = false;
            while (!entry.waiting.empty()) {
                if (entry.waiting.front().forgets > entry.answerForgets) {
                    entry.failures = 0;
                    m_queue.emplace(Clock::now(), key);
                    m_wake.notify_one();
                    again = true;
                    break;
                }
                Job job = std::move(entry.waiting.front());
                entry.waiting.pop_front();
                lock.unlock();
                SuaResolver::Addresses ordered = addresses;
                if (status == PJ_SUCCESS)
                    liveFirst(ordered);
                answer(job, status, ordered);
                lock.lock();
                if (m_stopping)
                    return;
            }
            if (!again)
                entry.busy = false;
        }
    }

    // The socket pair whose reading end sits in the endpoint's I/O queue:
    // a byte written to it ends the polling thread's wait, so that the
    // delivery timer is seen at once. Without it the timer is seen when the
    // poll next wakes by itself.
    void openWake()
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
            PJ_LOG(3, (Sender, "No wake-up socket for name lookups (errno %d)", errno));
            return;
        }
        m_wakePool = pjsip_endpt_create_pool(m_endpoint, "w4resolve", 256, 256);
        pj_ioqueue_callback callbacks;
        pj_bzero(&callbacks, sizeof(callbacks));
        callbacks.on_read_complete = &Service::onWakeRead;
        if (!m_wakePool || pj_ioqueue_register_sock(m_wakePool, pjsip_endpt_get_ioqueue(m_endpoint), pair[0], this,
                                                    &callbacks, &m_wakeKey) != PJ_SUCCESS) {
            PJ_LOG(3, (Sender, "No wake-up socket for name lookups"));
            ::close(pair[0]);
            ::close(pair[1]);
            if (m_wakePool)
                pjsip_endpt_release_pool(m_endpoint, m_wakePool);
            m_wakePool = nullptr;
            m_wakeKey = nullptr;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_wakeMutex);
            m_wakeWriter = pair[1];
        }
        readWake(m_wakeKey);
    }

    void closeWake()
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        if (m_wakeKey)
            pj_ioqueue_unregister(m_wakeKey); // closes the reading end
        m_wakeKey = nullptr;
        if (m_wakeWriter >= 0)
            ::close(m_wakeWriter);
        m_wakeWriter = -1;
        if (m_wakePool)
            pjsip_endpt_release_pool(m_endpoint, m_wakePool);
        m_wakePool = nullptr;
    }

    // Keeps a read pending; what is read only ends the poll's wait.
    static void readWake(pj_ioqueue_key_t* key)
    {
        auto* service = static_cast<Service*>(pj_ioqueue_get_user_data(key));
        for (;;) {
            pj_ssize_t length = sizeof(service->m_wakeBuffer);
            pj_ioqueue_op_key_init(&service->m_wakeOp, sizeof(service->m_wakeOp));
            if (pj_ioqueue_recv(key, &service->m_wakeOp, service->m_wakeBuffer, &length,
                                PJ_IOQUEUE_ALWAYS_ASYNC) != PJ_SUCCESS)
                return; // pending (or the socket is going)
        }
    }

    static void onWakeRead(pj_ioqueue_key_t* key, pj_ioqueue_op_key_t*, pj_ssize_t) { readWake(key); }

    pjsip_endpoint* const m_endpoint;
    const SuaResolver::Lookup m_lookup;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Threads that have not ended yet, and their ends.
    unsigned m_running = 0;
    std::condition_variable m_ended;
    // Targets due for a lookup, by the time it is due.
    std::multimap<Clock::time_point, std::string> m_queue;
    std::map<std::string, Entry> m_targets;
    // Targets looked up whose jobs wait for the polling thread, in order.
    std::deque<std::string> m_ready;
    bool m_deliveryScheduled = false;
    pj_timer_entry m_delivery;
    // The look for jobs whose transaction ended.
    bool m_sweepScheduled = false;
    pj_timer_entry m_sweep;
    std::uint64_t m_jobs = 0;
    std::mutex m_wakeMutex; // guards the writing end against its close
    int m_wakeWriter = -1;
    pj_pool_t* m_wakePool = nullptr;
    pj_ioqueue_key_t* m_wakeKey = nullptr;
    pj_ioqueue_op_key_t m_wakeOp;
    char m_wakeBuffer[16];
    std::mutex m_downMutex;
    std::deque<std::pair<pj_sockaddr, Clock::time_point>> m_down;
    std::deque<pj_sockaddr> m_accepted;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

// The service of the endpoint the resolver is installed on, if any.
std::mutex g_mutex;
std::shared_ptr<Service> g_service;

std::shared_ptr<Service> currentService()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_service;
}

// Without a service (the endpoint is going away) a name is looked up on the
// caller's thread, retries and waits included.
void resolveHere(const SuaResolver::Lookup& lookup, const Job& job)
{
    SuaResolver::Addresses addresses;
    for (unsigned i = 0; i < SuaResolver::Attempts; ++i) {
        if (attempt(lookup, job, addresses)) {
            succeed(job, addresses);
            return;
        }
        logAttemptFailed(job.target);
        pj_thread_sleep(SuaResolver::RetryDelayMs);
    }
    fail(job, PJ_ERESOLVE);
}

// Set on the thread that probes pjsip's callbacks, while it probes.
thread_local pjsip_resolver_callback** t_probed = nullptr;

void resolve(pjsip_resolver_t*, pj_pool_t*, const pjsip_host_info* target, void* token,
             pjsip_resolver_callback* callback)
{
    if (t_probed) {
        *t_probed = callback;
        (*callback)(PJ_ECANCELLED, token, nullptr);
        return;
    }
    Job job;
    job.target.host.assign(target->addr.host.ptr, std::size_t(target->addr.host.slen));
    job.target.port = target->addr.port;
    job.target.givenType = target->type;
    job.target.type = chosenType(*target);
    job.token = token;
    job.callback = callback;

    int version = ipVersion(target->addr.host);
    if (version != 0) {
        pj_sockaddr address;
        if (version == 4) {
            pj_sockaddr_init(pj_AF_INET(), &address, nullptr, 0);
            pj_inet_pton(pj_AF_INET(), &target->addr.host, &address.ipv4.sin_addr);
        } else {
            pj_sockaddr_init(pj_AF_INET6(), &address, nullptr, 0);
            pj_inet_pton(pj_AF_INET6(), &target->addr.host, &address.ipv6.sin6_addr);
        }
        succeed(job, SuaResolver::Addresses{address});
        return;
    }

    auto service = currentService();
    if (service) {
        SuaResolver::Addresses cached;
        noteTransaction(job);
        if (job.tsx)
            countAwaiting(job.tsx);
        const Service::Taken taken = service->enqueue(job, cached);
        if (taken == Service::Taken::Queued)
            return;
        // Answered here, on the sending thread.
        if (job.tsx)
            uncountAwaiting(job.tsx);
        forgetTransaction(job);
        if (taken == Service::Taken::Cached) {
            service->liveFirst(cached);
            succeed(job, cached);
            return;
        }
    }
    logLookupStart(job.target);
    resolveHere(service ? service->lookup() : SuaResolver::Lookup(&SuaResolver::systemLookup), job);
}

pjsip_ext_resolver g_resolver = {&resolve};

// Finds the callbacks pjsip gives the resolver for a request and for a
// response it sends, by sending one of each to a name: the resolver, told it
// probes, notes the callback and answers it as cancelled at once, so that
// nothing is sent and pjsip lets the message go.
void probe(pjsip_endpoint* endpoint)
{
    pjsip_resolver_callback* found = nullptr;
    t_probed = &found;
    pj_str_t target = pj_str(const_cast<char*>("sip:probe.invalid"));
    pjsip_tx_data* request = nullptr;
    if (pjsip_endpt_create_request(endpoint, &pjsip_options_method, &target, &target, &target, nullptr, nullptr, -1,
                                   nullptr, &request) == PJ_SUCCESS) {
        if (pjsip_endpt_send_request_stateless(endpoint, request, nullptr, nullptr) == PJ_SUCCESS)
            g_requestCallback = found;
        else
            pjsip_tx_data_dec_ref(request);
    }
    found = nullptr;
    pjsip_tx_data* response = nullptr;
    if (pjsip_endpt_create_tdata(endpoint, &response) == PJ_SUCCESS) {
        pjsip_tx_data_add_ref(response);
        pjsip_response_addr address;
        pj_bzero(&address, sizeof(address));
        address.dst_host.type = PJSIP_TRANSPORT_UDP;
        address.dst_host.addr.host = pj_str(const_cast<char*>("probe.invalid"));
        address.dst_host.addr.port = 5060;
        if (pjsip_endpt_send_response(endpoint, &address, response, nullptr, nullptr) == PJ_SUCCESS)
            g_responseCallback = found;
        else
            pjsip_tx_data_dec_ref(response);
    }
    t_probed = nullptr;
    if (!g_requestCallback.load() || !g_responseCallback.load())
        PJ_LOG(2, (Sender, "Messages of ended transactions may still leave once their names resolve"));
}

// A request sent to its destination's next address: the ones before failed
// (a connection that could not be made, a datagram that got no answer, a
// connection closed without an answer), and come last for a while.
pj_status_t onTxRequest(pjsip_tx_data* tdata)
{
    // The host the request now goes to is not down: a request too large for
    // UDP goes over TCP first and then over UDP to the same host.
    const pjsip_server_addresses& tried = tdata->dest_info.addr;
    if (tdata->msg && tdata->dest_info.cur_addr > 0 && tdata->dest_info.cur_addr < tried.count) {
        const pj_sockaddr& current = tried.entry[tdata->dest_info.cur_addr].addr;
        if (auto service = currentService())
            for (unsigned i = 0; i < tdata->dest_info.cur_addr; ++i)
                if (!sameHost(tried.entry[i].addr, current))
                    service->markDown(tried.entry[i].addr);
    }
    return PJ_SUCCESS;
}

// A connection that ends with an error (refused, reset, timed out) may be to
// an address its name no longer has: the names answered with that address
// are looked up again next time, rather than failing at once until their
// answer runs out. The endpoint's earlier callback (pjsua's) then runs.
// The earlier callback also runs once the service is gone (the endpoint
// unloads its modules before its transports), so that pjsua hears of every
// transport's end.
std::atomic<pjsip_tp_state_callback> g_previousStateCallback{nullptr};

// Whether a connection's error says its address could not be reached: no
// answer to the connect (pjsip's bound, the kernel's, the TLS handshake's),
// refused, no route.
bool unreachable(pj_status_t status)
{
    return status == PJ_ETIMEDOUT || status == PJ_STATUS_FROM_OS(ETIMEDOUT) ||
           status == PJ_STATUS_FROM_OS(ECONNREFUSED) || status == PJ_STATUS_FROM_OS(ENETUNREACH) ||
           status == PJ_STATUS_FROM_OS(EHOSTUNREACH);
}

void onTransportState(pjsip_transport* transport, pjsip_transport_state state, const pjsip_transport_state_info* info)
{
    if (auto service = currentService()) {
        if (state == PJSIP_TP_STATE_DISCONNECTED && info && info->status != PJ_SUCCESS &&
            transport->dir == PJSIP_TP_DIR_OUTGOING) {
            service->forget(&transport->key.rem_addr);
            if (unreachable(info->status))
                service->markDown(transport->key.rem_addr);
        }
    }
    if (auto previous = g_previousStateCallback.load())
        (*previous)(transport, state, info);
}

pj_status_t onModuleStop()
{
    if (auto service = currentService())
        service->stop();
    return PJ_SUCCESS;
}

pj_status_t onModuleUnload()
{
    std::shared_ptr<Service> service;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        service.swap(g_service);
    }
    if (service)
        service->stop();
    return PJ_SUCCESS;
}

// Tells the resolver when its endpoint goes: pjsip stops the modules first,
// while transactions can still take an answer, then unloads them.
pjsip_module g_module = {
    nullptr, nullptr,                                 // list
    {const_cast<char*>("mod-w4-resolver"), 15},       // name
    -1,                                               // id
    PJSIP_MOD_PRIORITY_APPLICATION,                   // priority
    nullptr,                                          // load
    nullptr,                                          // start
    &onModuleStop,                                    // stop
    &onModuleUnload,                                  // unload
    nullptr, nullptr,                                 // rx hooks
    &onTxRequest, nullptr,                            // tx hooks
    nullptr,                                          // on_tsx_state
};

} // namespace

pj_status_t SuaResolver::install(pjsip_endpoint* endpoint, Lookup lookup)
{
    if (!endpoint)
        return PJ_EINVAL;
    if (!lookup)
        lookup = &SuaResolver::systemLookup;
    pjsip_tpmgr* transports = pjsip_endpt_get_tpmgr(endpoint);
    auto service = std::make_shared<Service>(endpoint, std::move(lookup));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_service)
            return PJ_EEXISTS;
        g_service = service;
    }
    pj_status_t status = pjsip_endpt_register_module(endpoint, &g_module);
    if (status == PJ_SUCCESS)
        status = pjsip_endpt_set_ext_resolver(endpoint, &g_resolver);
    if (status != PJ_SUCCESS) {
        if (g_module.id != -1)
            pjsip_endpt_unregister_module(endpoint, &g_module);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_service.reset();
        return status;
    }
    g_previousStateCallback = pjsip_tpmgr_get_state_cb(transports);
    pjsip_tpmgr_set_state_cb(transports, &onTransportState);
    probe(endpoint);
    service->start();
    return PJ_SUCCESS;
}

void SuaResolver::markAccepted(const pj_sockaddr& address)
{
    if (auto service = currentService())
        service->markAccepted(address);
}

unsigned SuaResolver::downMs()
{
    // Tests may shorten it (W4_TEST_DOWN_MS, 1 ms or more).
    static const unsigned value = [] {
        if (const char* text = std::getenv("W4_TEST_DOWN_MS")) {
            char* end = nullptr;
            const unsigned long given = std::strtoul(text, &end, 10);
            if (end && *end == '\0' && given > 0 && given <= DownMs)
                return unsigned(given);
        }
        return DownMs;
    }();
    return value;
}

void SuaResolver::setBeforeDelivery(BeforeDelivery hook)
{
    g_beforeDelivery = hook;
}

bool SuaResolver::awaitsLookup(const pjsip_transaction* tsx)
{
    std::lock_guard<std::mutex> lock(g_awaitingMutex);
    return g_awaiting.count(tsx) != 0;
}

void SuaResolver::forget()
{
    if (auto service = currentService())
        service->forget();
}

pj_status_t SuaResolver::systemLookup(const std::string& host, Addresses& addresses)
{
    pj_addrinfo found[MaxAddresses];
    unsigned count = MaxAddresses;
    pj_str_t name;
    pj_strset(&name, const_cast<char*>(host.data()), pj_ssize_t(host.size()));
    pj_status_t status = pj_getaddrinfo(pj_AF_INET(), &name, &count, found);
    if (status != PJ_SUCCESS)
        return status;
    addresses.clear();
    for (unsigned i = 0; i < count; ++i)
        addresses.push_back(found[i].ai_addr);
    return PJ_SUCCESS;
}

} // namespace W4
