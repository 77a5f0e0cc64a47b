/*
 * Tests an operation queue that runs one task at a time. Each task receives the shared data and a
 * completion; calling that completion runs the user's callback and then starts the next waiting
 * task. The harness holds every completion in `pending`, in start order, so each test decides when
 * each operation ends. The tests check ordering, the effect of `clear` and `disable`, and what
 * happens when a completion arrives after the queue is destroyed.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "W4AsyncOperationQueue.h"

namespace {

using Callback = std::function<void(const boost::system::error_code&, std::size_t)>;
using Queue = W4::Async::OperationQueue<int, Callback>;

// Tasks complete only when the test says so, as asynchronous operations do.
struct Harness {
    std::vector<std::string> events;
    std::vector<Callback> pending;

    // Logs the start and stores the completion instead of calling it, leaving the task unfinished
    // until `complete` is called.
    Queue::Task task(const std::string& name) {
        return [this, name](Queue::SharedData, Callback done) {
            events.push_back("start " + name);
            pending.push_back(done);
        };
    }
    // Logs the name, an "error" flag when `error` is set, and the byte count, then runs `also` if
    // one is given.
    Callback callback(const std::string& name, std::function<void()> also = nullptr) {
        return [this, name, also](const boost::system::error_code& error, std::size_t count) {
            events.push_back("done " + name + (error ? " error" : "") + " " + std::to_string(count));
            if (also)
                also();
        };
    }
    void complete(std::size_t index, std::size_t count = 1,
                  boost::system::error_code error = boost::system::error_code()) {
        // The completion is copied first, because calling it can start the next task, which
        // appends to `pending` and may reallocate the vector while a reference into it is still in
        // use.
        Callback done = pending.at(index);
        done(error, count);
    }
};

} // namespace

TEST(OperationQueueTest, RunsOneOperationAtATimeInOrder) {
    Harness h;
    Queue queue;
    auto data = std::make_shared<int>(0);
    queue.perform(data, h.task("a"), h.callback("a"));
    // b's callback queues d, which runs after c because c was queued earlier. Completion indices
    // follow start order: a 0, b 1, c 2, d 3.
    queue.perform(data, h.task("b"), h.callback("b", [&] { queue.perform(data, h.task("d"), h.callback("d")); }));
    queue.perform(data, h.task("c"), h.callback("c"));
    // Only the first operation starts at once; the others wait.
    EXPECT_EQ((std::vector<std::string>{"start a"}), h.events);
    h.complete(0, 4);
    h.complete(1, 2);
    h.complete(2);
    h.complete(3);
    EXPECT_EQ((std::vector<std::string>{"start a", "done a 4", "start b", "done b 2", "start c", "done c 1", "start d",
                                        "done d 1"}),
              h.events);
}

// `clear` drops b, which was waiting, but not a, which is running. The queue stays enabled, and
// since nothing is running afterwards, c starts at once.
TEST(OperationQueueTest, ClearDropsWaitingOperationsOnly) {
    Harness h;
    Queue queue;
    auto data = std::make_shared<int>(0);
    queue.perform(data, h.task("a"), h.callback("a"));
    queue.perform(data, h.task("b"), h.callback("b"));
    queue.clear();
    EXPECT_TRUE(queue.isEnabled());
    h.complete(0);
    queue.perform(data, h.task("c"), h.callback("c"));
    EXPECT_EQ((std::vector<std::string>{"start a", "done a 1", "start c"}), h.events);
}

TEST(OperationQueueTest, DisableLetsTheCurrentOperationFinishAndRefusesNewOnes) {
    Harness h;
    Queue queue;
    auto data = std::make_shared<int>(0);
    queue.perform(data, h.task("a"), h.callback("a", [&] { queue.disable(); }));
    queue.perform(data, h.task("b"), h.callback("b"));
    // a's callback disables the queue, so b is dropped and c is silently refused. The eof error
    // shows as "error" with a count of 0.
    h.complete(0, 0, boost::asio::error::eof);
    EXPECT_FALSE(queue.isEnabled());
    queue.perform(data, h.task("c"), h.callback("c"));
    EXPECT_EQ((std::vector<std::string>{"start a", "done a error 0"}), h.events);
}

TEST(OperationQueueTest, LateCompletionAfterTheQueueIsGoneCallsNothing) {
    Harness h;
    auto queue = std::make_unique<Queue>();
    auto data = std::make_shared<int>(0);
    queue->perform(data, h.task("a"), h.callback("a"));
    // Destroying the queue while a is still running means a's late completion must not run its
    // callback.
    queue.reset();
    h.complete(0);
    EXPECT_EQ((std::vector<std::string>{"start a"}), h.events);
}
