#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "W4Log.h"
#include "W4Singleton.h"

namespace W4 {

// Tags of the process-wide loops.
struct __MainEventLoop {};
struct __CounterPathEventLoop {};

// One thread running an asio context, one process-wide instance per Tag,
// reached through Util::Singleton<BaseEventLoop<Tag>>::shared(). Work posted
// to it runs on the loop thread one item at a time, in posting order.
// Exceptions escaping posted work are logged on the loop; the loop goes on.
template <typename Tag>
class BaseEventLoop : public Util::Singleton<BaseEventLoop<Tag>> {
public:
    typedef std::function<void()> Work;

    // Posts work to a context and returns at once.
    template <bool>
    struct __async_helper_0 {
        void invoke(boost::asio::io_context& context, const Work& work) const {
            boost::asio::post(context, [work] { runGuarded(work); });
        }
    };

    // Runs work on the thread that runs the context and returns its result,
    // or rethrows its exception on the caller's thread. Called on that thread
    // itself, it runs the work at once. Throws std::runtime_error when the
    // context is stopped before the work has run.
    template <bool, typename R>
    struct __sync_helper_0 {
        R invoke(boost::asio::io_context& context, const std::function<R()>& work) const {
            if (context.get_executor().running_in_this_thread())
                return work();

            typedef typename std::conditional<std::is_void<R>::value, bool,
                                              boost::optional<R>>::type Slot;
            // Shared with the handler, which may outlive a caller that gave up
            // waiting on a stopped loop.
            struct State {
                std::mutex mutex;
                std::condition_variable condition;
                bool completed = false;
                std::function<R()> work;
                Slot result{};
                std::exception_ptr failure;
            };
            const auto state = std::make_shared<State>();
            state->work = work;

            std::unique_lock<std::mutex> lock(state->mutex);
            boost::asio::post(context, [state] {
                std::lock_guard<std::mutex> handlerLock(state->mutex);
                try {
                    if constexpr (std::is_void<R>::value)
                        state->work();
                    else
                        state->result = state->work();
                } catch (...) {
                    W4_LOG_ERROR("Synchronous work failed on the event loop");
                    state->failure = std::current_exception();
                }
                state->completed = true;
                state->condition.notify_all();
            });
            while (!state->completed) {
                state->condition.wait_for(lock, std::chrono::milliseconds(100));
                if (!state->completed && context.stopped())
                    throw std::runtime_error("The event loop is stopped");
            }
            if (state->failure)
                std::rethrow_exception(state->failure);
            if constexpr (!std::is_void<R>::value)
                return std::move(*state->result);
        }
    };

    BaseEventLoop() {
        W4_TRACE_ENTRY();
        // One unit of work for the life of the process keeps run() going when
        // the queue is empty; it is never released.
        static boost::asio::io_context::work* forever = new boost::asio::io_context::work(m_context);
        (void)forever;
        m_thread = boost::thread([this] { run(); });
    }

    virtual ~BaseEventLoop() {
        W4_TRACE_ENTRY();
        stopAndJoin();
    }

    boost::asio::io_context& context() { return m_context; }

    void asyncWork(const Work& work) {
        __async_helper_0<true>().invoke(m_context, work);
    }

    // Calls work on the loop every interval (measured from the end of the
    // previous call) while the returned flag is true.
    boost::shared_ptr<bool> addRepeatingTimer(unsigned int milliseconds, const Work& work) {
        const auto alive = boost::shared_ptr<bool>(new bool(true));
        const auto timer = std::make_shared<boost::asio::deadline_timer>(m_context);
        const boost::posix_time::time_duration interval =
            boost::posix_time::milliseconds(milliseconds);
        timer->expires_from_now(interval);
        timer->async_wait([this, alive, timer, interval, work](const boost::system::error_code&) {
            doRepeatingAction(alive, timer, interval, work);
        });
        return alive;
    }

    void doRepeatingAction(const boost::shared_ptr<bool>& alive,
                           const std::shared_ptr<boost::asio::deadline_timer>& timer,
                           const boost::posix_time::time_duration& interval, const Work& work) {
        if (!*alive)
            return;
        runGuarded(work);
        timer->expires_from_now(interval);
        timer->async_wait([this, alive, timer, interval, work](const boost::system::error_code&) {
            doRepeatingAction(alive, timer, interval, work);
        });
    }

    // Returns once the predicate holds. On the loop thread it runs other
    // ready work meanwhile, one handler per round; elsewhere it checks on the
    // loop every 100 ms. Throws std::runtime_error when the loop is stopped.
    void waitFor(const std::function<bool()>& predicate) {
        if (m_context.get_executor().running_in_this_thread()) {
            while (!predicate()) {
                if (m_context.stopped())
                    throw std::runtime_error("The event loop is stopped");
                try {
                    m_context.run_one_for(std::chrono::milliseconds(10));
                } catch (const std::exception& e) {
                    W4_LOG_ERROR("Work failed on the event loop: " << e.what());
                } catch (...) {
                    W4_LOG_ERROR("Work failed on the event loop");
                }
            }
            return;
        }
        bool satisfied = false;
        do {
            satisfied = __sync_helper_0<true, bool>().invoke(m_context, predicate);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (!satisfied);
    }

    // Stops the context (queued work never runs) and joins the loop thread.
    void destroy() {
        W4_TRACE_ENTRY();
        stopAndJoin();
    }

private:
    static void runGuarded(const Work& work) {
        try {
            work();
        } catch (const std::exception& e) {
            W4_LOG_ERROR("Work failed on the event loop: " << e.what());
        } catch (...) {
            W4_LOG_ERROR("Work failed on the event loop");
        }
    }

    void run() {
        for (;;) {
            try {
                m_context.run();
                return;
            } catch (const std::exception& e) {
                W4_LOG_ERROR("Work failed on the event loop: " << e.what());
            } catch (...) {
                W4_LOG_ERROR("Work failed on the event loop");
            }
        }
    }

    void stopAndJoin() {
        m_context.stop();
        if (m_thread.joinable()) {
            if (m_thread.get_id() == boost::this_thread::get_id())
                m_thread.detach();
            else
                m_thread.join();
        }
    }

    boost::asio::io_context m_context;
    boost::thread m_thread;
};

typedef BaseEventLoop<__MainEventLoop> MainEventLoop;

} // namespace W4
