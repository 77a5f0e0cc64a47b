#include "W4PJSIPResolver.h"

#include <pj/addr_resolv.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
    unsigned failures = 0;
};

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
void succeed(const Job& job, const PJSIPResolver::Addresses& addresses)
{
    pjsip_server_addresses answer;
    pj_bzero(&answer, sizeof(answer));
    answer.count = unsigned(std::min<std::size_t>(addresses.size(), PJSIPResolver::MaxAddresses));
    const Target& target = job.target;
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

// One lookup. True when it gave at least one address.
bool attempt(const PJSIPResolver::Lookup& lookup, const Job& job, PJSIPResolver::Addresses& addresses)
{
    addresses.clear();
    pj_status_t status = lookup(job.target.host, addresses);
    return status == PJ_SUCCESS && !addresses.empty();
}

// The lookups of one endpoint, on threads of their own. A failed attempt puts
// the job back in the queue, due RetryDelayMs later, so a name that keeps
// failing holds a thread only while it is being looked up.
class Service {
public:
    Service(pjsip_endpoint* endpoint, PJSIPResolver::Lookup lookup)
        : m_endpoint(endpoint), m_lookup(std::move(lookup))
    {
    }

    pjsip_endpoint* endpoint() const { return m_endpoint; }
    const PJSIPResolver::Lookup& lookup() const { return m_lookup; }

    void start()
    {
        for (unsigned i = 0; i < PJSIPResolver::Threads; ++i)
            m_threads.emplace_back([this] { run(); });
    }

    // False once the service stops: the caller then resolves by itself.
    bool enqueue(Job job)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return false;
        m_queue.emplace(Clock::now(), std::move(job));
        m_wake.notify_one();
        return true;
    }

    // Lets lookups under way finish, then reports every job still waiting as
    // cancelled, while the endpoint's transaction layer is still there.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                return;
            m_stopping = true;
        }
        m_wake.notify_all();
        for (auto& thread : m_threads)
            thread.join();
        m_threads.clear();
        std::multimap<Clock::time_point, Job> left;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            left.swap(m_queue);
        }
        for (auto& item : left)
            fail(item.second, PJ_ECANCELLED);
    }

private:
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
            Job job = std::move(m_queue.begin()->second);
            m_queue.erase(m_queue.begin());
            lock.unlock();
            process(job);
            lock.lock();
        }
    }

    // Runs on a lookup thread without the queue's lock.
    void process(Job& job)
    {
        if (job.failures >= PJSIPResolver::Attempts) {
            fail(job, PJ_ERESOLVE);
            return;
        }
        PJSIPResolver::Addresses addresses;
        if (attempt(m_lookup, job, addresses)) {
            succeed(job, addresses);
            return;
        }
        logAttemptFailed(job.target);
        ++job.failures;
        std::lock_guard<std::mutex> lock(m_mutex);
        // A job that fails while the service stops is reported by stop().
        m_queue.emplace(Clock::now() + std::chrono::milliseconds(PJSIPResolver::RetryDelayMs), std::move(job));
        m_wake.notify_one();
    }

    pjsip_endpoint* const m_endpoint;
    const PJSIPResolver::Lookup m_lookup;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::multimap<Clock::time_point, Job> m_queue;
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
void resolveHere(const PJSIPResolver::Lookup& lookup, const Job& job)
{
    PJSIPResolver::Addresses addresses;
    for (unsigned i = 0; i < PJSIPResolver::Attempts; ++i) {
        if (attempt(lookup, job, addresses)) {
            succeed(job, addresses);
            return;
        }
        logAttemptFailed(job.target);
        pj_thread_sleep(PJSIPResolver::RetryDelayMs);
    }
    fail(job, PJ_ERESOLVE);
}

void resolve(pjsip_resolver_t*, pj_pool_t*, const pjsip_host_info* target, void* token,
             pjsip_resolver_callback* callback)
{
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
        succeed(job, PJSIPResolver::Addresses{address});
        return;
    }

    logLookupStart(job.target);
    auto service = currentService();
    if (service && service->enqueue(job))
        return;
    resolveHere(service ? service->lookup() : PJSIPResolver::Lookup(&PJSIPResolver::systemLookup), job);
}

pjsip_ext_resolver g_resolver = {&resolve};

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
    nullptr, nullptr, nullptr, nullptr,               // rx and tx hooks
    nullptr,                                          // on_tsx_state
};

} // namespace

pj_status_t PJSIPResolver::install(pjsip_endpoint* endpoint, Lookup lookup)
{
    if (!endpoint)
        return PJ_EINVAL;
    if (!lookup)
        lookup = &PJSIPResolver::systemLookup;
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
    service->start();
    return PJ_SUCCESS;
}

pj_status_t PJSIPResolver::systemLookup(const std::string& host, Addresses& addresses)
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
