#pragma once

#include <functional>
#include <list>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include "W4MonitoredApplication.h"

namespace W4 {

// Keeps the supervised applications running for one user. Only one
// supervisor per user is valid: the one that holds the lock on
// "supervisor.lock" in the local product directory.
class Supervisor {
public:
    explicit Supervisor(boost::asio::io_context& ioContext);
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;
    ~Supervisor();

    bool registerInstance();
    bool isValid() const;
    void addApplication(const MonitoredApplication::Shared& application);
    // Launches every application in order, then runs the I/O context.
    void run();
    void upgrade();
    // Stops every application: their inputs are closed; those still running
    // after StopTimeoutMs are ended at once (SIGTERM, then SIGKILL to their
    // process groups). done is called once all are gone, or when the bound
    // has passed; what is left of their process groups (SIGTERM, then
    // SIGKILL), and a child that left its group until it is reaped, is
    // awaited too, a bounded time. Never waits on the I/O thread.
    void stop(std::function<void()> done);
    static constexpr long StopTimeoutMs = 10000;
    // Ends a stop (or starts one) at once: every program is killed with its
    // process group (SIGKILL), and so is what is left of the groups and
    // children being ended; done is called once they are gone, or after
    // KilledWaitMs, and the done of an earlier stop() never is. Never waits
    // on the I/O thread.
    void stopNow(std::function<void()> done);
    static constexpr long KilledWaitMs = 2000;
    // Unpacks the initial package from the working directory into the bin
    // directory; the caller learns the outcome by scanning again. The first
    // failure is said on the standard error with its reason (a missing or
    // unreadable package, one refused, a bin directory that cannot be made).
    void initializeBinDir(const boost::filesystem::path& binDir);

private:
    // Calls done once no program has processes of its groups left, or at
    // deadline; checks again every 50 ms meanwhile.
    void waitForGroups(boost::posix_time::ptime deadline, std::function<void()> done);

    boost::asio::io_context& m_ioContext;
    boost::asio::io_context::work m_work;
    std::list<MonitoredApplication::Shared> m_applications;
    bool m_isValid = false;
    // Whether a failure to install the first version was said on the
    // standard error already.
    bool m_saidWhyNoVersion = false;
    // The handler of the stop under way, emptied once called or replaced.
    std::shared_ptr<std::function<void()>> m_stopDone;
};

} // namespace W4
