/*
 * Tests the singleton event loop. Each tag type gets its own shared instance. Work posted with
 * asyncWork runs in order on a separate loop thread. The sync helper hands a function to that
 * thread, waits behind earlier queued work, and returns the result or rethrows the exception.
 * Further tests cover repeating timers that end when their alive flag is cleared, and waitFor
 * running its predicate on the loop thread, which also processes queued work while waiting on the
 * loop itself. After destroy, or after the context is stopped, hand-offs and waits throw
 * std::runtime_error instead of blocking.
 */
#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/weak_ptr.hpp>

#include "W4BaseEventLoop.h"
#include "W4Variant.h"

namespace {

// Loop and OtherLoop differ only in their tag type, and each tag yields a separate singleton.
typedef W4::BaseEventLoop<W4::__MainEventLoop> Loop;
typedef W4::BaseEventLoop<W4::__CounterPathEventLoop> OtherLoop;

boost::shared_ptr<Loop> loop() {
    return W4::Util::Singleton<Loop>::shared();
}

// As these tests show, sync runs work on the loop's context and blocks until it finishes. It
// returns the result or rethrows what work threw. It runs at once when already on the loop thread,
// and it throws std::runtime_error once the loop is stopped.
template <typename R>
R sync(const std::function<R()>& work) {
    return Loop::__sync_helper_0<true, R>().invoke(loop()->context(), work);
}

TEST(BaseEventLoopTest, OneInstancePerTag) {
    EXPECT_EQ(loop(), W4::Util::Singleton<Loop>::shared());
    EXPECT_NE(static_cast<void*>(loop().get()),
              static_cast<void*>(W4::Util::Singleton<OtherLoop>::shared().get()));
}

// The final sync acts as a barrier: it returns only after all 100 earlier posts have run, so
// reading *order inside it needs no lock.
TEST(BaseEventLoopTest, PostedWorkRunsInOrderBeforeALaterHandOff) {
    auto order = std::make_shared<std::vector<int>>();
    for (int i = 0; i < 100; ++i)
        loop()->asyncWork([order, i] { order->push_back(i); });
    const std::vector<int> seen = sync<std::vector<int>>([order] { return *order; });
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
}

TEST(BaseEventLoopTest, HandOffRunsOnTheLoopThreadAndReturnsItsResult) {
    const auto caller = std::this_thread::get_id();
    const auto loopThread = sync<std::thread::id>([] { return std::this_thread::get_id(); });
    EXPECT_NE(loopThread, caller);
    EXPECT_EQ(sync<std::string>([] { return std::string("result"); }), "result");
    // A default JsError is empty, so this confirms an empty value travels back through the
    // hand-off unchanged.
    EXPECT_FALSE(sync<W4::JsError>([] { return W4::JsError(); }));
    bool ran = false;
    // Capturing by reference is fine here because sync does not return until the lambda has run.
    sync<void>([&] { ran = std::this_thread::get_id() == loopThread; });
    EXPECT_TRUE(ran);
}

// The first job holds the loop thread until opener sets open, so the second job and the hand-off
// queue behind it. The expected order is therefore long, queued, handoff. The captures by
// reference stay valid because sync returns only after the long job.
TEST(BaseEventLoopTest, HandOffWaitsForEarlierWork) {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    auto order = std::make_shared<std::vector<std::string>>();
    loop()->asyncWork([&, order] {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers spurious wakeups and the case where opener notifies before this
        // wait starts.
        released.wait(lock, [&] { return open; });
        order->push_back("long");
    });
    loop()->asyncWork([order] { order->push_back("queued"); });
    std::thread opener([&] {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        released.notify_all();
    });
    sync<void>([order] { order->push_back("handoff"); });
    opener.join();
    EXPECT_EQ(*order, (std::vector<std::string>{"long", "queued", "handoff"}));
}

// The inner sync already runs on the loop thread. If it were queued instead, the loop would wait
// on itself, so it must run directly: 5 + 1 gives 6.
TEST(BaseEventLoopTest, HandOffOnTheLoopThreadRunsAtOnce) {
    EXPECT_EQ(sync<int>([] { return sync<int>([] { return 5; }) + 1; }), 6);
}

// Two posted jobs throw, one of them a non-std exception (an int), and the loop keeps running.
// Exceptions from sync reach the caller with their type and message intact, and the last sync
// proves the loop still serves work.
TEST(BaseEventLoopTest, ThrowingWorkDoesNotStopTheLoop) {
    loop()->asyncWork([] { throw std::runtime_error("posted failure"); });
    loop()->asyncWork([] { throw 42; });
    EXPECT_THROW(sync<int>([]() -> int { throw std::logic_error("sync failure"); }), std::logic_error);
    try {
        sync<void>([] { throw std::runtime_error("void failure"); });
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "void failure");
    }
    EXPECT_EQ(sync<int>([] { return 1; }), 1);
}

TEST(BaseEventLoopTest, ClearedAliveFlagStopsARepeatingTimer) {
    auto calls = std::make_shared<int>(0);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weakToken = token;
    // Created on the loop so that the flag is stored before the first call.
    sync<void>([&] {
        // The callback captures a holder for the alive flag, because addRepeatingTimer returns the
        // flag only after the callback has been built.
        auto flag = std::make_shared<boost::shared_ptr<bool>>();
        *flag = loop()->addRepeatingTimer(1, [calls, token, flag] {
            ++*calls;
            if (*calls == 3)
                **flag = false;
            if (*calls == 1)
                throw std::runtime_error("first call fails");
        });
    });
    // With this reference dropped, the timer's stored callback is token's only owner, so weakToken
    // expires exactly when the timer releases its function.
    token.reset();
    // The chain ends, releasing the function and its captures, only after a
    // wait that found the flag cleared.
    loop()->waitFor([&] { return weakToken.expired(); });
    // Exactly 3: the throwing first call did not end the chain, and no call ran after the third
    // cleared the flag.
    EXPECT_EQ(sync<int>([calls] { return *calls; }), 3);
}

TEST(BaseEventLoopTest, WaitForFromAnotherThreadChecksOnTheLoop) {
    const auto loopThread = sync<std::thread::id>([] { return std::this_thread::get_id(); });
    std::thread::id checkedOn;
    loop()->waitFor([&] {
        checkedOn = std::this_thread::get_id();
        return true;
    });
    EXPECT_EQ(checkedOn, loopThread);

    auto countdown = std::make_shared<int>(3);
    // The predicate is re-run until it first returns true, so the count goes 3, 2, 1, 0 and stops
    // there rather than going negative.
    loop()->waitFor([countdown] { return --*countdown == 0; });
    EXPECT_EQ(*countdown, 0);
}

// Here waitFor is called on the loop thread itself, so it cannot simply block. It must run queued
// jobs, including one that throws, until the flag-setting job makes the predicate true.
TEST(BaseEventLoopTest, WaitForOnTheLoopRunsWorkPostedMeanwhile) {
    const bool done = sync<bool>([] {
        auto flag = std::make_shared<bool>(false);
        std::thread engine([flag] {
            loop()->asyncWork([] { throw std::runtime_error("unrelated failure"); });
            loop()->asyncWork([flag] { *flag = true; });
        });
        loop()->waitFor([flag] { return *flag; });
        // engine has posted both jobs before the flag can be set, so joining after waitFor does
        // not block for long.
        engine.join();
        return *flag;
    });
    EXPECT_TRUE(done);
}

TEST(BaseEventLoopTest, StoppedLoopRunsNothingAndHandOffsReturn) {
    // An atomic is used because, if the dropped work ever ran, it would write from the loop
    // thread.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    loop()->destroy();
    loop()->asyncWork([ran] { *ran = true; });
    EXPECT_THROW(sync<int>([ran] { *ran = true; return 1; }), std::runtime_error);
    EXPECT_THROW(loop()->waitFor([] { return true; }), std::runtime_error);
    EXPECT_FALSE(*ran);
}

// A job parks the loop thread, and another thread stops the context while the hand-off waits
// behind that job. Only then is the job released. Whichever happens first, stop or queuing, sync
// must throw rather than hang.
TEST(BaseEventLoopTest, HandOffPendingWhenTheLoopStopsReturns) {
    std::mutex mutex;
    std::condition_variable changed;
    bool blocking = false;
    bool open = false;
    loop()->asyncWork([&] {
        std::unique_lock<std::mutex> lock(mutex);
        blocking = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waiting until the job is running ensures the hand-off below queues behind a busy loop.
        changed.wait(lock, [&] { return blocking; });
    }
    std::thread stopper([&] {
        // Stopping before releasing the job keeps the loop from ever reaching the queued hand-off.
        loop()->context().stop();
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    });
    EXPECT_THROW(sync<int>([] { return 1; }), std::runtime_error);
    stopper.join();
    loop()->destroy();
}

} // namespace
