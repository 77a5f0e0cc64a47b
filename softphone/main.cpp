// The service's entry and its request loop: one request at a time from the
// client channel, answered before the next is read, until the input fails.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <ios>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/date_time/microsec_time_clock.hpp>
#include <boost/filesystem/path.hpp>
#include <pthread.h>
#include <unistd.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "W4APIStorage.h"
#include "W4BaseAPI.h"
#include "W4Core.h"
#include "W4Error.h"
#include "W4Log.h"
#include "W4Platform.h"
#include "W4Request.h"
#include "W4Response.h"
#include "W4StopRequest.h"
#include "W4Singleton.h"
#include "W4Util.h"
#include "W4Version.h"

namespace {

void serve(W4::Request& request, bool& received, boost::posix_time::ptime& start) {
    request.receive();
    start = request.timestamp();
    received = true;
    W4_LOG_DEBUG("Received new request: " << request);
    W4::BaseAPIPtr object = W4::Util::Singleton<W4::APIStorage>::shared()->getObject(request.objectId());
    if (!object) {
        W4_LOG_ERROR("Object (" << request.objectId() << ") is not found");
        W4::Error(request.messageId(), request.hostId(), "Unknown objectId").send();
        return;
    }
    W4::Variant result;
    const W4::Request::Verb verb = request.verb();
    if (verb == W4::Request::Post)
        result = object->callMethod(request.attrName(), request.args());
    else if (verb == W4::Request::Get)
        result = object->getProperty(request.attrName());
    W4::Response(request.messageId(), request.hostId(), result).send();
}

// An error reply that cannot be sent is only logged: nothing may leave the
// request loop but the end of its input.
void sendError(const W4::Request& request, const std::string& details) {
    try {
        W4::Error(request.messageId(), request.hostId(), details).send();
    } catch (const std::exception& e) {
        W4_LOG_ERROR("Unable to send the error reply: " << e.what());
    } catch (...) {
        W4_LOG_ERROR("Unable to send the error reply");
    }
}

// How long a shut-down asked for by a signal may take.
const std::chrono::seconds StopBound{10};

// Ends the process at once by signal, with its default action.
[[noreturn]] void endBySignal(int signal, bool late) {
    if (late)
        W4_LOG_WARN("The shut-down took over " << StopBound.count() << " s: ending at once");
    else
        W4_LOG_WARN("Signal " << signal << " again: ending at once");
    std::signal(signal, SIG_DFL);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

} // namespace

void mainloop() {
    W4::Core::init();
    W4_LOG_DEBUG("Bin dir " << W4::Platform::binDirectory());
    W4_LOG_DEBUG("Application started, version: " << W4::SoftphoneVersion);
    // What ended starts left in the working directory; this start makes its
    // own session directory only when it writes a file there.
    W4::Util::removeEndedSessions();
    for (;;) {
        W4::Request request;
        bool received = false;
        boost::posix_time::ptime start;
        try {
            serve(request, received, start);
        } catch (const std::ios_base::failure& e) {
            W4_LOG_ERROR("Caught IO exception " << e.what());
            break;
        } catch (const W4::ArgumentError& e) {
            W4_LOG_WARN("Request refused: " << e.what());
            sendError(request, e.what());
        } catch (const std::runtime_error& e) {
            W4_LOG_ERROR("Caught exception: " << e.what());
            sendError(request, e.what());
        } catch (...) {
            W4_LOG_ERROR("Caught unknown exception");
            sendError(request, "");
        }
        if (received) {
            const auto elapsed = boost::posix_time::microsec_clock::local_time() - start;
            W4_LOG_DEBUG("PERF: " << request << " request is processed for " << elapsed.total_milliseconds()
                                  << " ms");
        }
    }
    W4::Core::destroy();
}

int main(int, char**) {
    // A client that closes its end must not kill the service: a failed write
    // is reported by the channel instead.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGHUP (a logout, a shut-down, the supervisor's stop) and
    // SIGINT (Ctrl-C in a terminal) end the service as the end of its input
    // does, within a bound; a signal taken already, or the bound passing,
    // ends it at once by that signal.
    W4::StopRequest::blockSignals();
    std::promise<void> finished;
    std::future<void> ended = finished.get_future();
    std::thread requests([&finished] {
        mainloop();
        finished.set_value();
    });
    // No run loop to pump on this platform: the main thread waits in steps,
    // taking the stop signals meanwhile.
    int stopSignal = 0;
    // The signals taken so far: SIGTERM and SIGHUP come together at the end
    // of a session, so only one taken already hurries the shut-down.
    std::vector<int> taken;
    std::chrono::steady_clock::time_point stopDeadline;
    while (ended.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        const int signal = W4::StopRequest::waitForSignal(std::chrono::milliseconds(200));
        const bool late = stopSignal != 0 && std::chrono::steady_clock::now() > stopDeadline;
        const bool again = signal != 0 && std::find(taken.begin(), taken.end(), signal) != taken.end();
        if (signal != 0 && !again)
            taken.push_back(signal);
        if (signal != 0 && stopSignal == 0) {
            W4_LOG_INFO("Stopping on signal " << signal << ": shutting down as on the end of the input");
            stopSignal = signal;
            stopDeadline = std::chrono::steady_clock::now() + StopBound;
            W4::StopRequest::request();
        } else if (again || late) {
            endBySignal(signal != 0 ? signal : stopSignal, late);
        } else if (signal != 0) {
            W4_LOG_INFO("Signal " << signal << " while stopping on signal " << stopSignal << ": still shutting down");
        }
    }
    requests.join();
    return 0;
}
