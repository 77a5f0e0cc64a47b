#pragma once

// The engine's one thread for pjsua's events: SIP and media sockets and
// pjsip's timers, polled together on the SIP endpoint's I/O queue.
//
// pjsua would otherwise run a worker of its own and pjmedia another, each
// polling every 10 ms whether or not anything is due: some 200 wake-ups a
// second for an idle phone. This worker polls with a longer bound instead.
// The poll wakes at once for any packet and for any timer that was already
// scheduled when the poll began; a timer scheduled from another thread while
// the poll sleeps (a request sent from the main event loop arms its
// retransmission timer there) is seen when the poll next wakes, so the bound
// is also the worst delay of such a timer. 50 ms keeps SIP's first
// retransmission (T1, 500 ms) within a tenth of its interval.

#include <pjsua-lib/pjsua.h>

namespace W4 {

class PJSIPWorker {
public:
    static constexpr unsigned PollBoundMs = 50;

    // Before pjsua_init: no worker threads of pjsua's or pjmedia's, and the
    // media transports on the SIP endpoint's I/O queue.
    static void configure(pjsua_config& config, pjsua_media_config& media);
    // After pjsua_init: starts the thread. False when it could not start.
    static bool start();
    // Before pjsua_destroy: stops the thread and waits for it, at most about
    // one poll bound plus the event it is handling. Called without any lock
    // that the worker's callbacks take; a second call does nothing.
    static void stop();
    // Whether the worker runs (for tests).
    static bool running();
};

} // namespace W4
