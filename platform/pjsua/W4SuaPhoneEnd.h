// The phone's end, the same on both engines: a closed input ends the service
// within 3.5 s in every case, of which the phone's end takes at most
// W4SUA_SHUTDOWN_BUDGET_MS (at most 1.7 s of it waiting for the network, then
// pjsua's destruction) and the closing of the log the rest. Inside that budget
// the calls are hung up (a call answered 2xx whose ACK has not come gets its
// BYE at once, as when its 2xx times out, rather than after the ACK), the
// BYEs' answers are awaited, the answers to REGISTERs still unanswered are
// awaited (a binding such an answer makes is taken back at once), the accounts
// are un-REGISTERed and their answers awaited; what cannot be sent or answered
// in that time (the network down, a registrar's name still looked up, a
// registrar that never answers) is given up. pjsua is then destroyed without
// waiting for anything more: its own end would wait about a second whatever
// the un-REGISTERs' bound, and an answer it took in that second (a late 2xx to
// a REGISTER) would make a binding nothing takes back.
#pragma once

#include <pjsua-lib/pjsua.h>

// The whole budget of the phone's end; a process that has not ended by then
// may be ended by force.
constexpr unsigned W4SUA_SHUTDOWN_BUDGET_MS = 2000;
// The longest wait for the answers to REGISTERs still unanswered.
constexpr unsigned W4SUA_SHUTDOWN_REGISTER_WAIT_MS = 800;
// The longest wait, after that, for the answers to the un-REGISTERs.
constexpr unsigned W4SUA_SHUTDOWN_UNREGISTER_MS = 900;

// Ends every call (sending the BYE a call holds for its 2xx's ACK),
// un-REGISTERs every account of pjsua's (once its
// REGISTER, if any is on its way, is answered) and every registration kept
// on its own that was answered (W4SuaRegistrations.h), handles pjsua's events on
// the calling thread until all are answered or the phone's end, begun at
// `start` (pj_gettickcount), has spent W4SUA_SHUTDOWN_REGISTER_WAIT_MS +
// W4SUA_SHUTDOWN_UNREGISTER_MS, lets go of the registrations still kept,
// and destroys pjsua (pjsua_destroy2 with PJSUA_DESTROY_NO_RX_MSG). No other
// thread may handle pjsua's events.
pj_status_t w4sua_phone_end(const pj_time_val& start);
