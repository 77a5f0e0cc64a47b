#pragma once

// Runs asynchronous operations one at a time, in the order they were
// submitted: each starts only after the completion callback of the one before
// it has returned. A disabled queue drops what waits and refuses new work.
// Used on one thread only; nothing is locked.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include <boost/system/error_code.hpp>

namespace W4 {
namespace Async {

template <typename DATA, typename CB = std::function<void(const boost::system::error_code&, uint64_t)>>
class OperationQueue {
public:
    using SharedData = std::shared_ptr<DATA>;
    // Starts one asynchronous operation on the data and calls the callback
    // exactly once when it completes.
    using Task = std::function<void(SharedData, CB)>;

    class Operation {
    public:
        Operation(SharedData data, Task task) : m_data(std::move(data)), m_task(std::move(task)) {}

        void setCallback(CB callback) { m_callback = std::move(callback); }
        void perform() { m_task(m_data, m_callback); }

    private:
        SharedData m_data;
        Task m_task;
        CB m_callback;
    };

    OperationQueue() = default;
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    void perform(SharedData data, Task task, CB callback) {
        if (!m_isEnabled)
            return;
        push(std::move(data), std::move(task), std::move(callback));
        continuePerforming();
    }

    template <typename Callback>
    void push(SharedData data, Task task, Callback callback) {
        auto operation = std::make_shared<Operation>(data, std::move(task));
        std::weak_ptr<Operation> weakOperation = operation;
        // The operation holds its wrapper and the wrapper only a weak
        // reference to the operation: a completion that arrives after the
        // queue is gone finds the operation gone and touches nothing.
        operation->setCallback([this, weakOperation, data, callback](const boost::system::error_code& error,
                                                                      uint64_t transferred) {
            if (weakOperation.expired())
                return;
            callback(error, transferred);
            if (weakOperation.expired())
                return;
            m_current.reset();
            continuePerforming();
        });
        m_queue.push_back(operation);
    }

    void continuePerforming() {
        if (m_current || m_queue.empty())
            return;
        m_current = m_queue.front();
        m_queue.pop_front();
        // The operation stays alive while it starts even if its task clears
        // the queue.
        std::shared_ptr<Operation> current = m_current;
        current->perform();
    }

    void clear() { m_queue.clear(); }

    void disable() {
        clear();
        m_isEnabled = false;
    }

    bool isEnabled() const { return m_isEnabled; }

private:
    std::list<std::shared_ptr<Operation>> m_queue;
    std::shared_ptr<Operation> m_current;
    bool m_isEnabled = true;
};

} // namespace Async
} // namespace W4
