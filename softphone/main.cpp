// The service's entry and its request loop: one request at a time from the
// client channel, answered before the next is read, until the input fails.

#include <chrono>
#include <csignal>
#include <future>
#include <ios>
#include <stdexcept>
#include <thread>

#include <boost/date_time/microsec_time_clock.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "W4APIStorage.h"
#include "W4BaseAPI.h"
#include "W4Core.h"
#include "W4Error.h"
#include "W4Log.h"
#include "W4Platform.h"
#include "W4Request.h"
#include "W4Response.h"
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

} // namespace

void mainloop() {
    W4::Core::init();
    W4_LOG_DEBUG("Bin dir " << W4::Platform::binDirectory());
    W4_LOG_DEBUG("Application started, version: " << W4::SoftphoneVersion);
    W4_LOG_DEBUG("Session directory " << W4::Util::sessionDirectory());
    for (;;) {
        W4::Request request;
        bool received = false;
        boost::posix_time::ptime start;
        try {
            serve(request, received, start);
        } catch (const std::ios_base::failure& e) {
            W4_LOG_ERROR("Caught IO exception " << e.what());
            break;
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
    std::promise<void> finished;
    std::future<void> ended = finished.get_future();
    std::thread requests([&finished] {
        mainloop();
        finished.set_value();
    });
    // No run loop to pump on this platform: the main thread waits in steps.
    while (ended.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    }
    requests.join();
    return 0;
}
