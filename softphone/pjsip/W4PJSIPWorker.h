#pragma once

// The engine's one thread for pjsua's events: SIP and media sockets and
// pjsip's timers, polled together on the SIP endpoint's I/O queue.
//
// pjsua would otherwise run a worker of its own and pjmedia another, each
// polling every 10 ms whether or not anything is due: some 200 wake-ups a
// second for an idle phone. This worker polls with a longer bound instead.
// The poll wakes at once for any packet and for any timer that was already
// scheduled when the poll began. A timer scheduled from another thread while
// the poll sleeps is seen only when the poll next wakes, so the bound is
// also the worst delay of such a timer:
//   - while a call or a SIP transaction exists, or for a while after another
//     thread sent a SIP message, the bound is BusyBoundMs (50 ms, a tenth of
//     SIP's first retransmission interval T1, 500 ms);
//   - otherwise it is IdleBoundMs. A message sent from another thread (a
//     dial, a registration, a hang-up from the main event loop, a request
//     sent once its target is resolved) first wakes the poll, through a
//     socket of the worker's own, and its retransmission timer is then
//     looked at within BusyBoundMs. Only a timer armed from another thread
//     without any message can wait up to IdleBoundMs.

#include <pjsua-lib/pjsua.h>

namespace W4 {

class PJSIPWorker {
public:
    static constexpr unsigned BusyBoundMs = 50;
    static constexpr unsigned IdleBoundMs = 500;
    // How long after another thread sent a message the busy bound holds.
    static constexpr unsigned BusyAfterSendMs = 2000;

    // pjsua's settings give it no worker threads of pjsua's or pjmedia's,
    // and the media transports on the SIP endpoint's I/O queue
    // (W4SuaSettings.h). After pjsua_init: starts the thread. False when it could not start.
    static bool start();
    // Before pjsua_destroy: stops the thread and waits for it, at most about
    // one poll bound plus the event it is handling. Called without any lock
    // that the worker's callbacks take; a second call does nothing.
    static void stop();
    // Whether the worker runs (for tests).
    static bool running();
};

} // namespace W4
