/*
 * Keeps, for one pjsua SIP endpoint at a time, a list of up to eight reset functions and runs them
 * when that endpoint is destroyed. The first time w4sua_instance_watch sees an endpoint, it
 * registers instance_gone with pjsip_endpt_atexit and empties the list; after that it adds each
 * new reset. instance_gone takes the list and calls it in reverse. Both functions share the
 * endpoint and the list through one static guarded by its mutex.
 */
#include "W4SuaInstance.h"

#include "W4SuaLog.h"

#include <pjsua-lib/pjsua.h>

#include <mutex>

#define THIS_SENDER "w4suainst"

namespace {

const unsigned kMaxResets = 8;

struct {
    std::mutex mutex;
    pjsip_endpoint* endpoint = nullptr;
    void (*resets[kMaxResets])(void) = {};
    unsigned count = 0;
} watched;

void instance_gone(pjsip_endpoint* endpoint)
{
    void (*resets[kMaxResets])(void) = {};
    unsigned count = 0;
    {
        std::lock_guard<std::mutex> lock(watched.mutex);
        // An exit hook left over from an earlier endpoint finds another endpoint recorded here and
        // runs nothing.
        if (watched.endpoint != endpoint)
            return;
        count = watched.count;
        for (unsigned i = 0; i < count; ++i)
            resets[i] = watched.resets[i];
        watched.endpoint = nullptr;
        watched.count = 0;
    }
    // The resets run after the mutex is released, newest first, so a reset that takes the mutex
    // again does not block on it.
    for (unsigned i = count; i-- > 0;)
        resets[i]();
}

} // namespace

bool w4sua_instance_watch(void (*reset)(void))
{
    pjsip_endpoint* endpoint = pjsua_get_state() == PJSUA_STATE_NULL ? nullptr : pjsua_get_pjsip_endpt();
    if (!endpoint || !reset)
        return false;
    std::lock_guard<std::mutex> lock(watched.mutex);
    if (watched.endpoint != endpoint) {
        // A new instance: whatever was registered belonged to one that is gone.
        if (pjsip_endpt_atexit(endpoint, &instance_gone) != PJ_SUCCESS) {
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Failed to watch the pjsua instance");
            return false;
        }
        watched.endpoint = endpoint;
        watched.count = 0;
    }
    for (unsigned i = 0; i < watched.count; ++i)
        if (watched.resets[i] == reset)
            return true;
    if (watched.count == kMaxResets)
        return false;
    watched.resets[watched.count++] = reset;
    return true;
}
