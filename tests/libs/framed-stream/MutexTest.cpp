/*
 * Checks that W4::MutexPtr is a shared handle to a std::recursive_mutex and that W4::Lock holds
 * it. Default-constructed handles each own a distinct mutex, while copies share one. A Lock built
 * from a handle keeps that mutex alive even after every other handle is gone.
 */
#include "W4Mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(Mutex, DefaultHandlesNeverShareACopyAlwaysDoes) {
    W4::MutexPtr a;
    W4::MutexPtr b;
    W4::MutexPtr copy = a;
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a.get(), copy.get());
}

TEST(Mutex, SameThreadCanNestLocks) {
    W4::MutexPtr mutex;
    W4::Lock outer(mutex);
    W4::Lock inner(*mutex.get());
    std::atomic<bool> taken{false};
    // The probe runs on another thread because try_lock on a recursive mutex succeeds for the
    // thread that already owns it. The mutex is unlocked again only if it was taken, so a wrong
    // result does not leave it locked.
    std::thread other([&] { taken = mutex.get()->try_lock(); if (taken) mutex.get()->unlock(); });
    other.join();
    EXPECT_FALSE(taken);
}

TEST(Mutex, LockKeepsTheLastHandleAliveUntilItEnds) {
    auto* handle = new W4::MutexPtr;
    std::recursive_mutex* raw = handle->get();
    {
        W4::Lock lock(*handle);
        delete handle; // the lock now holds the last handle
        // Starts true so that the check below fails if the thread never stores a result.
        std::atomic<bool> taken{true};
        std::thread other([&] {
            taken = raw->try_lock();
            if (taken)
                raw->unlock();
        });
        other.join();
        EXPECT_FALSE(taken); // still alive, still locked by this thread
    }
    // Unlocked, then freed with the lock: nothing left to check but a clean run.
}

TEST(Mutex, LockBlocksOtherThreadsUntilReleased) {
    W4::MutexPtr mutex;
    std::atomic<int> stage{0};
    std::thread other;
    {
        W4::Lock lock(mutex);
        other = std::thread([&] {
            W4::Lock inner(mutex);
            stage = 2;
        });
        // Gives the other thread time to reach its Lock and block there, so that stage still being
        // 0 shows it is waiting rather than merely slow to start.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(0, stage.load());
        // Set while still holding the lock; the thread can only overwrite it with 2 after this
        // scope releases the lock.
        stage = 1;
    }
    other.join();
    EXPECT_EQ(2, stage.load());
}
