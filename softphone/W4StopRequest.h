#pragma once

#include <chrono>

namespace W4 {

// A request from outside to stop the service (SIGTERM, as a logout or the
// supervisor sends, SIGHUP, or SIGINT, Ctrl-C in the terminal of a service
// started by hand), taken as the end of the client's input: the
// request loop's read ends, and the service shuts down as on a closed input
// (calls hung up, accounts deregistered).
namespace StopRequest {

// Blocks SIGTERM, SIGHUP and SIGINT in the calling thread, and so in every thread it
// starts afterwards, so that only wait() takes them. Called on the main
// thread before any other thread starts.
void blockSignals();
// Waits up to timeout for SIGTERM, SIGHUP or SIGINT; the signal's number, or 0.
int waitForSignal(std::chrono::milliseconds timeout);
// Ends the request loop's read as a closed input would; safe from any thread.
void request();
// A descriptor that becomes readable once stop was requested; -1 when none
// could be made.
int descriptor();

} // namespace StopRequest
} // namespace W4
