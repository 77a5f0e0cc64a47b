#include "W4PJSIPWorker.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "W4Log.h"

namespace W4 {

namespace {

std::mutex g_mutex; // guards g_thread; never held while pjsua runs events
std::thread g_thread;
std::atomic<bool> g_stop{false};

void run() {
    pthread_setname_np(pthread_self(), "w4sipworker");
    pj_thread_desc descriptor;
    pj_bzero(descriptor, sizeof descriptor);
    pj_thread_t* self = nullptr;
    if (!pj_thread_is_registered())
        pj_thread_register("w4sipworker", descriptor, &self);
    while (!g_stop.load()) {
        // No engine lock is held here: callbacks take pjsua's and the
        // dialogs' locks themselves.
        if (pjsua_handle_events(PJSIPWorker::PollBoundMs) < 0)
            pj_thread_sleep(PJSIPWorker::PollBoundMs);
    }
}

} // namespace

void PJSIPWorker::configure(pjsua_config& config, pjsua_media_config& media) {
    config.thread_cnt = 0;
    media.has_ioqueue = PJ_FALSE;
    media.thread_cnt = 0;
}

bool PJSIPWorker::start() {
    W4_TRACE_STATIC("");
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_thread.joinable())
        return true;
    g_stop = false;
    try {
        g_thread = std::thread(&run);
    } catch (const std::system_error& error) {
        W4_LOG_ERROR("The SIP worker thread did not start: " << error.what());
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
}

bool PJSIPWorker::running() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_thread.joinable();
}

} // namespace W4
