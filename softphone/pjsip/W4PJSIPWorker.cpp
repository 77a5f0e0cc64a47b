#include "W4PJSIPWorker.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include <pjsip.h>
#include <pthread.h>

#include "W4Log.h"

namespace W4 {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mutex; // guards g_thread; never held while pjsua runs events
std::thread g_thread;
std::atomic<bool> g_stop{false};
thread_local bool t_isWorker = false;

// The wake-up socket: a UDP socket on loopback in the endpoint's I/O queue,
// to which other threads send a byte after they sent a SIP message.
struct Kick {
    std::mutex mutex; // guards the socket against its close
    pj_pool_t* pool = nullptr;
    pj_sock_t socket = PJ_INVALID_SOCKET;
    pj_ioqueue_key_t* key = nullptr;
    pj_ioqueue_op_key_t op;
    char buffer[16];
    pj_sockaddr address;
    std::atomic<bool> pending{false};
};
Kick g_kick;

void readKick(pj_ioqueue_key_t* key) {
    for (;;) {
        pj_ssize_t length = sizeof g_kick.buffer;
        pj_ioqueue_op_key_init(&g_kick.op, sizeof g_kick.op);
        if (pj_ioqueue_recv(key, &g_kick.op, g_kick.buffer, &length, PJ_IOQUEUE_ALWAYS_ASYNC) != PJ_SUCCESS)
            return; // pending (or the socket is going)
    }
}

void onKickRead(pj_ioqueue_key_t* key, pj_ioqueue_op_key_t*, pj_ssize_t) {
    readKick(key);
}

// Another thread sent a message: its timers must not wait out a long poll.
void kick() {
    if (t_isWorker || g_kick.pending.exchange(true))
        return;
    std::lock_guard<std::mutex> lock(g_kick.mutex);
    if (g_kick.socket == PJ_INVALID_SOCKET)
        return;
    pj_ssize_t length = 1;
    pj_sock_sendto(g_kick.socket, "k", &length, 0, &g_kick.address, pj_sockaddr_get_len(&g_kick.address));
}

pj_status_t onTxMessage(pjsip_tx_data*) {
    kick();
    return PJ_SUCCESS;
}

// Sees every message the endpoint sends, on the thread that sends it.
pjsip_module g_module = {
    nullptr, nullptr,                                   // list
    {const_cast<char*>("mod-w4-worker-kick"), 18},      // name
    -1,                                                 // id
    PJSIP_MOD_PRIORITY_TRANSPORT_LAYER - 1,             // priority
    nullptr, nullptr, nullptr, nullptr,                 // load, start, stop, unload
    nullptr, nullptr,                                   // on_rx_request, on_rx_response
    &onTxMessage, &onTxMessage,                         // on_tx_request, on_tx_response
    nullptr,                                            // on_tsx_state
};

void closeKick() {
    std::lock_guard<std::mutex> lock(g_kick.mutex);
    if (g_kick.key)
        pj_ioqueue_unregister(g_kick.key); // closes the socket
    else if (g_kick.socket != PJ_INVALID_SOCKET)
        pj_sock_close(g_kick.socket);
    g_kick.key = nullptr;
    g_kick.socket = PJ_INVALID_SOCKET;
    if (g_kick.pool)
        pj_pool_release(g_kick.pool);
    g_kick.pool = nullptr;
}

// Without the socket the worker keeps the busy bound throughout.
bool openKick() {
    pjsip_endpoint* endpoint = pjsua_get_pjsip_endpt();
    g_kick.pool = pjsua_pool_create("w4worker", 256, 256);
    pj_str_t loopback = pj_str(const_cast<char*>("127.0.0.1"));
    pj_sockaddr_in_init(&g_kick.address.ipv4, &loopback, 0);
    int length = sizeof g_kick.address.ipv4;
    pj_ioqueue_callback callbacks;
    pj_bzero(&callbacks, sizeof callbacks);
    callbacks.on_read_complete = &onKickRead;
    bool ok = g_kick.pool && pj_sock_socket(pj_AF_INET(), pj_SOCK_DGRAM(), 0, &g_kick.socket) == PJ_SUCCESS &&
              pj_sock_bind(g_kick.socket, &g_kick.address, length) == PJ_SUCCESS &&
              pj_sock_getsockname(g_kick.socket, &g_kick.address, &length) == PJ_SUCCESS &&
              pj_ioqueue_register_sock(g_kick.pool, pjsip_endpt_get_ioqueue(endpoint), g_kick.socket, nullptr,
                                       &callbacks, &g_kick.key) == PJ_SUCCESS;
    if (ok && pjsip_endpt_register_module(endpoint, &g_module) != PJ_SUCCESS)
        ok = false;
    if (!ok) {
        W4_LOG_WARN("The SIP worker has no wake-up socket: it polls every " << PJSIPWorker::BusyBoundMs << " ms");
        closeKick();
        return false;
    }
    readKick(g_kick.key);
    return true;
}

void run(bool canIdle) {
    pthread_setname_np(pthread_self(), "w4sipworker");
    pj_thread_desc descriptor;
    pj_bzero(descriptor, sizeof descriptor);
    pj_thread_t* self = nullptr;
    if (!pj_thread_is_registered())
        pj_thread_register("w4sipworker", descriptor, &self);
    t_isWorker = true;
    Clock::time_point busyUntil = Clock::now();
    while (!g_stop.load()) {
        const auto now = Clock::now();
        if (g_kick.pending.exchange(false))
            busyUntil = now + std::chrono::milliseconds(PJSIPWorker::BusyAfterSendMs);
        const bool busy = !canIdle || now < busyUntil || pjsua_call_get_count() > 0 ||
                          pjsip_tsx_layer_get_tsx_count() > 0;
        const unsigned bound = busy ? PJSIPWorker::BusyBoundMs : PJSIPWorker::IdleBoundMs;
        // No engine lock is held here: callbacks take pjsua's and the
        // dialogs' locks themselves.
        if (pjsua_handle_events(bound) < 0)
            pj_thread_sleep(PJSIPWorker::BusyBoundMs);
    }
}

} // namespace

bool PJSIPWorker::start() {
    W4_TRACE_STATIC("");
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_thread.joinable())
        return true;
    g_stop = false;
    g_kick.pending = false;
    const bool canIdle = openKick();
    try {
        g_thread = std::thread(&run, canIdle);
    } catch (const std::system_error& error) {
        W4_LOG_ERROR("The SIP worker thread did not start: " << error.what());
        if (canIdle)
            pjsip_endpt_unregister_module(pjsua_get_pjsip_endpt(), &g_module);
        closeKick();
        return false;
    }
    return true;
}

void PJSIPWorker::stop() {
    W4_TRACE_STATIC("");
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        thread.swap(g_thread);
    }
    if (!thread.joinable())
        return;
    g_stop = true;
    thread.join();
    if (g_module.id != -1)
        pjsip_endpt_unregister_module(pjsua_get_pjsip_endpt(), &g_module);
    closeKick();
}

bool PJSIPWorker::running() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_thread.joinable();
}

} // namespace W4
