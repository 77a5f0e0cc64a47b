/*
 * Schedules relaunch attempts. nextAttempt waits the next delay from the interval list, runs the
 * handler, then arms a survival timer whose expiry resets the sequence. Only one deadline timer is
 * held, in m_timer: starting any timer replaces and so cancels the previous one, and reset
 * releases it. attemptStarted re-arms the survival timer when the handler put the child's start
 * off.
 */
#include "W4RestartPolicy.h"

#include <sstream>

#include <boost/date_time/posix_time/time_formatters.hpp>

#include "W4Log.h"

namespace W4 {

namespace {

// Joins the delays as to_simple_string prints them, so delays of 1 s and 5 s give "[00:00:01,
// 00:00:05]".
std::string printIntervals(const RestartPolicy::RestartIntervals& intervals) {
    std::ostringstream text;
    text << "[";
    for (size_t i = 0; i < intervals.size(); ++i)
        text << (i ? ", " : "") << boost::posix_time::to_simple_string(intervals[i]);
    text << "]";
    return text.str();
}

} // namespace

RestartPolicy::RestartPolicy(boost::asio::io_context& ioContext, const RestartIntervals& intervals,
                             boost::posix_time::time_duration successfulAttemptTimeout)
    : m_ioContext(ioContext), m_restartIntervals(intervals), m_successfulAttemptTimeout(successfulAttemptTimeout) {
    W4_TRACE_ENTRY("m_restartIntervals = " << printIntervals(m_restartIntervals)
                                           << ", m_successfulAttemptTimeout = "
                                           << boost::posix_time::to_simple_string(m_successfulAttemptTimeout));
}

// Only the intervals and the timeout are copied; the attempt count, timer and survival state are
// not, so the copy starts at the first delay with no timer pending.
RestartPolicy::RestartPolicy(const RestartPolicy& other)
    : m_ioContext(other.m_ioContext),
      m_restartIntervals(other.m_restartIntervals),
      m_successfulAttemptTimeout(other.m_successfulAttemptTimeout) {
    W4_TRACE_ENTRY("m_restartIntervals = " << printIntervals(m_restartIntervals)
                                           << ", m_successfulAttemptTimeout = "
                                           << boost::posix_time::to_simple_string(m_successfulAttemptTimeout));
}

RestartPolicy::~RestartPolicy() {
    W4_TRACE_ENTRY();
}

void RestartPolicy::nextAttempt(AttemptHandler handler) {
    W4_TRACE_ENTRY("m_attempt = " << m_attempt);
    // With three intervals, the fourth call finds m_attempt at 3 and wraps to intervals[0]; reset
    // also drops any pending timer.
    if (m_attempt >= m_restartIntervals.size())
        reset();
    const boost::posix_time::time_duration delay = m_restartIntervals[m_attempt];
    W4_LOG_DEBUG("Restart attempt " << m_attempt << " in " << boost::posix_time::to_simple_string(delay));
    ++m_attempt;
    startTimer(delay, [this, handler] {
        W4_TRACE_ENTRY();
        // Holding a copy keeps this timer alive while the handler runs, and tells whether the
        // handler replaced m_timer.
        const std::shared_ptr<Timer> attemptTimer = m_timer;
        handler();
        // A relaunch that failed at once has already asked for the next
        // attempt; its timer must not be replaced by the survival timer.
        if (m_timer != attemptTimer)
            return;
        startSurvivalTimer();
    });
}

void RestartPolicy::attemptStarted() {
    if (m_surviving)
        startSurvivalTimer();
}

void RestartPolicy::startSurvivalTimer() {
    startTimer(m_successfulAttemptTimeout, [this] {
        W4_TRACE_ENTRY();
        reset();
    });
    // Set after startTimer, which clears the flag.
    m_surviving = true;
}

void RestartPolicy::reset() {
    W4_TRACE_ENTRY();
    m_attempt = 0;
    // Dropping the timer cancels its wait; the weak reference in startTimer keeps an already
    // completed wait from running the handler.
    m_timer.reset();
    m_surviving = false;
}

void RestartPolicy::startTimer(boost::posix_time::time_duration timeout, AttemptHandler handler) {
    W4_TRACE_ENTRY("timeout = " << boost::posix_time::to_simple_string(timeout));
    // Replacing the timer destroys the old one, which cancels its wait.
    m_timer = std::make_shared<Timer>(m_ioContext, timeout);
    m_surviving = false;
    // A wait that had already completed when its timer was replaced or
    // released still arrives without an error: the weak reference tells.
    std::weak_ptr<Timer> weakTimer = m_timer;
    m_timer->async_wait([this, handler, weakTimer](const boost::system::error_code& error) {
        const std::shared_ptr<Timer> timer = weakTimer.lock();
        if (error || !timer)
            return;
        W4_TRACE_ENTRY("error = " << error.category().name() << ":" << error.value());
        handler();
    });
}

} // namespace W4
