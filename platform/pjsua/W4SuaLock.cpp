/*
 * Wraps pjsua's global mutex and its per-call dialog locks in scoped objects that touch pjsua only
 * when admitted() lets the calling thread. w4sua_lock takes pjsua_var.mutex and keeps pjsua's
 * owner and nesting bookkeeping. w4sua_call_lock takes one call's dialog lock through
 * acquire_call. w4sua_all_calls_lock holds one w4sua_call_lock per live call, in pool memory. The
 * two app locks pair dialog locks with a trying pjsua lock, in member order. Each object records
 * its outcome in last_code and releases only what it holds.
 */
#include "W4SuaLock.h"

#include "W4SuaLog.h"

#include <pjsua-lib/pjsua_internal.h>

#include <new>

#define THIS_SENDER "w4sualock"

namespace {

const pj_time_val kTryingLimit = {2, 0};

// May the calling thread touch pjsua's locks now? Not before pjsua exists,
// not from a thread unknown to pjlib, and while pjsua is being destroyed
// only from the thread that destroys it (the mutex owner).
bool admitted()
{
    pjsua_state state = pjsua_get_state();
    if (state == PJSUA_STATE_NULL || !pj_thread_is_registered())
        return false;
    // While pjsua closes, the destroying thread holds the mutex and is recorded as its owner, so
    // only that thread may go on locking.
    if (state == PJSUA_STATE_CLOSING && pjsua_var.mutex_owner != pj_thread_this())
        return false;
    return true;
}

void note_locked()
{
    // This is the same bookkeeping pjsua keeps for its own mutex; admitted() reads mutex_owner
    // while pjsua closes.
    pjsua_var.mutex_owner = pj_thread_this();
    ++pjsua_var.mutex_nesting_level;
}

} // namespace

w4sua_lock::w4sua_lock(bool trying) : locked(false), last_code(-1)
{
    if (!admitted()) {
        last_code = PJ_ECANCELLED;
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "Failed to lock PJSUA app lock. PJSUA state:%d", pjsua_get_state());
        return;
    }
    if (!trying) {
        pj_mutex_lock(pjsua_var.mutex);
        note_locked();
        last_code = PJ_SUCCESS;
        locked = true;
        return;
    }
    pj_time_val start;
    pj_gettickcount(&start);
    pj_time_val limit = kTryingLimit;
    pj_time_val_normalize(&limit);
    // Elapsed time is checked on every tenth attempt (9, 19, ...), and the sleep grows by 1 ms
    // every ten attempts: attempts 0-9 sleep 0 ms and 10-19 sleep 1 ms, so with exact sleeps the 2
    // s run out after about twenty rounds of ten.
    for (unsigned attempt = 0;; ++attempt) {
        if (attempt % 10 == 9) {
            pj_time_val elapsed;
            pj_gettickcount(&elapsed);
            PJ_TIME_VAL_SUB(elapsed, start);
            if (PJ_TIME_VAL_GTE(elapsed, limit)) {
                char text[PJ_ERR_MSG_SIZE];
                pj_str_t msg = pj_strerror(last_code, text, sizeof(text));
                W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "Failed to lock PJSUA app lock. Status:%d. Msg:%.*s",
                          last_code, int(msg.slen), msg.ptr);
                // On timeout, last_code keeps the status of the last trylock.
                return;
            }
        }
        pj_status_t status = pj_mutex_trylock(pjsua_var.mutex);
        if (status == PJ_SUCCESS) {
            note_locked();
            last_code = PJ_SUCCESS;
            locked = true;
            return;
        }
        last_code = status;
        pj_thread_sleep(attempt / 10);
        // pjsua may have started closing while this thread slept; stop rather than touch its
        // mutex.
        if (!admitted()) {
            last_code = PJ_ECANCELLED;
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "Failed to lock PJSUA app lock. PJSUA state:%d",
                      pjsua_get_state());
            return;
        }
    }
}

w4sua_lock::~w4sua_lock()
{
    reset();
}

void w4sua_lock::reset()
{
    if (!locked)
        return;
    locked = false;
    if (!admitted())
        return;
    // The owner is cleared before the unlock, so the next thread to take the mutex records itself
    // as owner.
    if (--pjsua_var.mutex_nesting_level == 0)
        pjsua_var.mutex_owner = NULL;
    pj_mutex_unlock(pjsua_var.mutex);
}

w4sua_call_lock::w4sua_call_lock(const char* title, int call_id_)
    : call_id(call_id_), call(NULL), dlg(NULL), locked(false), last_code(-1)
{
    if (!admitted()) {
        last_code = PJ_ECANCELLED;
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "Failed to lock call:%d. PJSUA state:%d", call_id,
                  pjsua_get_state());
        return;
    }
    // pjsua indexes its table of calls with the id unchecked.
    if (call_id < 0 || call_id >= int(PJ_ARRAY_SIZE(pjsua_var.calls))) {
        last_code = PJ_EINVAL;
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "Failed to lock call:%d. No such call id", call_id);
        return;
    }
    // On success acquire_call leaves the dialog lock held, and reset() gives it back with
    // pjsip_dlg_dec_lock.
    pj_status_t status = acquire_call(title, call_id, &call, &dlg);
    last_code = status;
    if (status != PJ_SUCCESS) {
        char text[PJ_ERR_MSG_SIZE];
        pj_str_t msg = pj_strerror(status, text, sizeof(text));
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "Failed to lock call:%d. Status:%d. Msg:%.*s", call_id, status,
                  int(msg.slen), msg.ptr);
        call = NULL;
        dlg = NULL;
        return;
    }
    locked = true;
}

w4sua_call_lock::~w4sua_call_lock()
{
    reset();
}

void w4sua_call_lock::reset()
{
    if (locked) {
        locked = false;
        if (admitted() && dlg)
            pjsip_dlg_dec_lock(dlg);
    }
    call_id = -1;
    call = NULL;
    dlg = NULL;
}

w4sua_all_calls_lock::w4sua_all_calls_lock() : locks(NULL), count(0), locked(false), last_code(-1), pool(NULL)
{
    if (!admitted()) {
        last_code = PJ_ECANCELLED;
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "Failed to lock all calls. PJSUA state:%d", pjsua_get_state());
        return;
    }
    pjsua_call_id ids[PJSUA_MAX_CALLS];
    unsigned n = PJ_ARRAY_SIZE(ids);
    if (pjsua_enum_calls(ids, &n) != PJ_SUCCESS)
        n = 0;
    if (n > 0) {
        // At most n slots are placement-constructed in this pool, and release_held() releases the
        // pool with them.
        pool = pjsua_pool_create("w4sua_all_calls_lock", n * 32, 32);
        if (!pool) {
            last_code = PJ_ENOMEM;
            return;
        }
        locks = static_cast<w4sua_call_lock*>(pj_pool_zalloc(pool, n * sizeof(w4sua_call_lock)));
    }
    for (unsigned i = 0; i < n; ++i) {
        // count grows only on success, so a failed slot is destroyed and the next call is built in
        // the same place; locks[0..count) are the live ones.
        w4sua_call_lock* slot = new (&locks[count]) w4sua_call_lock("w4sua_all_calls_lock", ids[i]);
        if (slot->check_locked()) {
            ++count;
            continue;
        }
        int code = slot->get_last_code();
        slot->~w4sua_call_lock();
        if (code == PJSIP_ESESSIONTERMINATED)
            continue; // the call is ending: skip it, reuse the slot
        last_code = code;
        // Any other failure drops the locks already taken and leaves locked false.
        release_held();
        return;
    }
    // With no calls at all the lock still counts as held, and held() is 0.
    last_code = PJ_SUCCESS;
    locked = true;
}

w4sua_all_calls_lock::~w4sua_all_calls_lock()
{
    reset();
}

void w4sua_all_calls_lock::release_held()
{
    // Destroyed newest first.
    while (count > 0) {
        --count;
        locks[count].~w4sua_call_lock();
    }
    if (pool)
        pj_pool_release(pool);
    pool = NULL;
    locks = NULL;
}

void w4sua_all_calls_lock::reset()
{
    if (!locked)
        return;
    locked = false;
    if (admitted()) {
        release_held();
    } else {
        locks = NULL;
        count = 0;
        pool = NULL;
    }
}

w4sua_app_lock_on_call::w4sua_app_lock_on_call(int call_id)
    : call_lock("w4sua_app_lock_on_call", call_id), pjsua_lock(true), locked(false), last_code(-1)
{
    // call_lock is built before pjsua_lock (member order), so the dialog lock is held before the
    // pjsua mutex is tried; on failure last_code is the code of the lock that failed, the call
    // lock's when it did.
    if (call_lock.check_locked() && pjsua_lock.check_locked()) {
        last_code = PJ_SUCCESS;
        locked = true;
    } else {
        last_code = call_lock.check_locked() ? pjsua_lock.get_last_code() : call_lock.get_last_code();
    }
}

w4sua_app_lock_on_call::~w4sua_app_lock_on_call()
{
    reset(); // members still holding after a partial failure release in their destructors
}

void w4sua_app_lock_on_call::reset()
{
    if (!locked)
        return;
    locked = false;
    // Released in reverse of acquisition: the pjsua mutex first, then the dialog lock.
    pjsua_lock.reset();
    call_lock.reset();
}

w4sua_app_lock::w4sua_app_lock() : all_calls_lock(), pjsua_lock(true), locked(false), last_code(-1)
{
    // Same order as the single-call case, with every call's dialog lock instead of one.
    if (all_calls_lock.check_locked() && pjsua_lock.check_locked()) {
        last_code = PJ_SUCCESS;
        locked = true;
    } else {
        last_code = all_calls_lock.check_locked() ? pjsua_lock.get_last_code() : all_calls_lock.get_last_code();
    }
}

w4sua_app_lock::~w4sua_app_lock()
{
    reset();
}

void w4sua_app_lock::reset()
{
    if (!locked)
        return;
    locked = false;
    pjsua_lock.reset();
    all_calls_lock.reset();
}
