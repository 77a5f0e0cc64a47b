#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace W4 {

// When a supervised child is started again after a failure: the delays are
// used one per consecutive failure, the sequence starts over when it is used
// up, and also once a relaunched child has stayed alive for the
// successful-attempt timeout. A copy starts afresh at the first delay.
class RestartPolicy {
public:
    using RestartIntervals = std::vector<boost::posix_time::time_duration>;
    using AttemptHandler = std::function<void()>;

    // intervals must not be empty.
    RestartPolicy(boost::asio::io_context& ioContext, const RestartIntervals& intervals,
                  boost::posix_time::time_duration successfulAttemptTimeout);
    RestartPolicy(const RestartPolicy& other);
    RestartPolicy& operator=(const RestartPolicy&) = delete;
    // A pending attempt or reset is cancelled and does not run.
    ~RestartPolicy();

    // Runs handler on the I/O context after the next delay of the sequence.
    void nextAttempt(AttemptHandler handler);
    // The child of the last attempt started only now (the handler put its
    // start off): its successful-attempt timeout counts from here. Nothing
    // happens when no such timeout runs.
    void attemptStarted();
    void reset();
    void startTimer(boost::posix_time::time_duration timeout, AttemptHandler handler);

private:
    void startSurvivalTimer();

    using Timer = boost::asio::deadline_timer;

    boost::asio::io_context& m_ioContext;
    std::shared_ptr<Timer> m_timer;
    // m_timer is the successful-attempt timeout.
    bool m_surviving = false;
    uint32_t m_attempt = 0;
    RestartIntervals m_restartIntervals;
    boost::posix_time::time_duration m_successfulAttemptTimeout;
};

} // namespace W4
