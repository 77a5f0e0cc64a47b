// The pjsua lock family against a running pjsua.
#include <W4SuaLock.h>

#include "W4SuaTestSupport.h"

#include <pjsua-lib/pjsua_internal.h>

#include <atomic>
#include <chrono>
#include <thread>

using W4Test::Pjsua;
using W4Test::PjsuaLog;
using W4Test::PjsuaOptions;

namespace {

// Both extensions are off, so pjsua runs bare for these tests of its core lock.
PjsuaOptions plain()
{
    PjsuaOptions options;
    options.audioExtension = false;
    options.advancePort = false;
    return options;
}

// Holds pjsua's lock on a pjlib thread until told to let go.
class Holder {
public:
    Holder()
    {
        // The thread holds pjsua's lock while the test runs; the constructor returns only after
        // waitUntil sees m_holding set.
        m_thread = std::thread([this] {
            // pjlib needs the descriptor to stay valid while the thread is registered; it lives
            // until the lambda returns, after the lock is released.
            pj_thread_desc desc{};
            pj_thread_t* self = nullptr;
            // Registration is required: the first test shows an unregistered thread is refused the
            // lock with PJ_ECANCELLED.
            pj_thread_register("holder", desc, &self);
            {
                // The lock is released when this scope closes, before m_done is set.
                w4sua_lock lock(false);
                m_holding = lock.check_locked();
                // Polls every 5 ms until the destructor sets m_release.
                while (!m_release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            m_done = true;
        });
        W4Test::waitUntil([this] { return m_holding.load(); });
    }
    ~Holder()
    {
        // m_release must be set before the join; joining first would wait forever on the polling
        // loop.
        m_release = true;
        m_thread.join();
    }
    bool holding() const { return m_holding; }

private:
    std::thread m_thread;
    std::atomic<bool> m_holding{false};
    std::atomic<bool> m_release{false};
    std::atomic<bool> m_done{false};
};

} // namespace

// With no pjsua running, both lock kinds are refused with PJ_ECANCELLED, and a plain std::thread
// is refused even once pjsua runs.
TEST(SuaLock, RefusedBeforePjsuaExistsAndOnUnregisteredThreads)
{
    {
        w4sua_lock lock(false);
        EXPECT_FALSE(lock.check_locked());
        EXPECT_EQ(PJ_ECANCELLED, lock.get_last_code());
        w4sua_all_calls_lock calls;
        EXPECT_FALSE(calls.check_locked());
        EXPECT_EQ(PJ_ECANCELLED, calls.get_last_code());
    }
    Pjsua pjsua(plain());
    int code = 0;
    bool locked = true;
    // A std::thread that never calls pj_thread_register.
    std::thread([&] {
        w4sua_lock lock(true);
        locked = lock.check_locked();
        code = lock.get_last_code();
    }).join();
    EXPECT_FALSE(locked);
    EXPECT_EQ(PJ_ECANCELLED, code);
}

TEST(SuaLock, BlockingLockNestsAndKeepsPjsuaOwnerInStep)
{
    Pjsua pjsua(plain());
    {
        w4sua_lock outer(false);
        ASSERT_TRUE(outer.check_locked());
        EXPECT_EQ(0, outer.get_last_code());
        {
            w4sua_lock inner(true); // recursive: the same thread may take it again
            ASSERT_TRUE(inner.check_locked());
            // A nesting level of 2 shows that the wrapper goes through pjsua's own counter rather
            // than a lock of its own.
            EXPECT_EQ(2u, pjsua_var.mutex_nesting_level);
        }
        EXPECT_EQ(pj_thread_this(), pjsua_var.mutex_owner);
        EXPECT_EQ(1u, pjsua_var.mutex_nesting_level);
        // After the release, owner and nesting return to null and 0, and the repeated reset leaves
        // them there.
        outer.reset();
        outer.reset(); // a second release does nothing
        EXPECT_EQ(nullptr, pjsua_var.mutex_owner);
        EXPECT_EQ(0u, pjsua_var.mutex_nesting_level);
    }
    EXPECT_GE(w4sua_lock().size(), sizeof(bool));
}

TEST(SuaLock, TryingModeGivesUpAfterAboutTwoSecondsWhileAnotherThreadHolds)
{
    Pjsua pjsua(plain());
    Holder holder;
    ASSERT_TRUE(holder.holding());
    // Trying mode waits for the holder, so the elapsed time must be at least 1900 ms, with an
    // error code that is neither 0 nor -1 and a logged failure.
    auto start = std::chrono::steady_clock::now();
    w4sua_lock lock(true);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(lock.check_locked());
    EXPECT_NE(0, lock.get_last_code());
    EXPECT_NE(-1, lock.get_last_code());
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_TRUE(PjsuaLog::shared().contains("Failed to lock PJSUA app lock. Status:"));
}

TEST(SuaLock, TryingModeTakesAFreeLockAtOnce)
{
    Pjsua pjsua(plain());
    w4sua_lock lock(true);
    EXPECT_TRUE(lock.check_locked());
    EXPECT_EQ(0, lock.get_last_code());
}

TEST(SuaLock, CallLocksOverNoCallsAndOverLiveCalls)
{
    Pjsua pjsua(plain());
    {
        w4sua_all_calls_lock none;
        EXPECT_TRUE(none.check_locked());
        EXPECT_EQ(0, none.get_last_code());
        // With no calls, locking every call succeeds while holding none.
        EXPECT_EQ(0u, none.held());
        // Id 3 is inside the table but has no call, so it gets PJSIP_ESESSIONTERMINATED; ids
        // outside the table get PJ_EINVAL.
        w4sua_call_lock missing("test", 3);
        EXPECT_FALSE(missing.check_locked());
        EXPECT_EQ(PJSIP_ESESSIONTERMINATED, missing.get_last_code());
        w4sua_app_lock_on_call onMissing(3);
        EXPECT_FALSE(onMissing.check_locked());
        EXPECT_EQ(PJSIP_ESESSIONTERMINATED, onMissing.get_last_code());
        // Ids outside pjsua's table of calls.
        for (int id : {-1, -1000000, int(PJSUA_MAX_CALLS), 1000000}) {
            w4sua_call_lock outside("test", id);
            EXPECT_FALSE(outside.check_locked()) << id;
            EXPECT_EQ(PJ_EINVAL, outside.get_last_code()) << id;
            w4sua_app_lock_on_call onOutside(id);
            EXPECT_FALSE(onOutside.check_locked()) << id;
            EXPECT_EQ(PJ_EINVAL, onOutside.get_last_code()) << id;
        }
    }
    pjsua_acc_id acc = pjsua.addAccount(0, 0);
    pjsua.callSelf(acc);
    // A call to its own account makes two calls, one for each end.
    ASSERT_EQ(2u, pjsua_call_get_count());
    {
        w4sua_all_calls_lock all;
        EXPECT_TRUE(all.check_locked());
        EXPECT_EQ(2u, all.held());
        w4sua_app_lock app; // same thread: dialog locks and pjsua's mutex are recursive
        EXPECT_TRUE(app.check_locked());
        EXPECT_EQ(0, app.get_last_code());
    }
    pjsua_call_id ids[4];
    unsigned count = 4;
    // Only ids[0] is used below, so the enumerated count is not checked.
    pjsua_enum_calls(ids, &count);
    {
        w4sua_app_lock_on_call one(ids[0]);
        EXPECT_TRUE(one.check_locked());
        one.reset();
        EXPECT_FALSE(one.check_locked());
    }
    // While another thread holds pjsua's mutex, the combined lock gives up.
    {
        Holder holder;
        // The holder keeps pjsua's mutex on another thread, so the combined call and app lock
        // fails with a non-zero code.
        w4sua_app_lock_on_call blocked(ids[0]);
        EXPECT_FALSE(blocked.check_locked());
        EXPECT_NE(0, blocked.get_last_code());
    }
    // Ends the two calls before the Pjsua object is destroyed.
    Pjsua::hangupAll();
}
