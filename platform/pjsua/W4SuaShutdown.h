// The phone's end, the same on both engines: a closed input ends the
// service within about two seconds in every case. Inside that budget the
// answers to REGISTERs still unanswered are awaited a short while (their
// bindings can then be taken back), the accounts are un-REGISTERed, and
// what cannot be sent or answered in that time (the network down, a
// registrar's name still looked up, a registrar that never answers) is
// given up.
#pragma once

#include <pjsua-lib/pjsua.h>

// The whole budget of the phone's end; a process that has not ended by then
// may be ended by force.
constexpr unsigned W4SUA_SHUTDOWN_BUDGET_MS = 2000;
// The longest wait for the answers to REGISTERs still unanswered.
constexpr unsigned W4SUA_SHUTDOWN_REGISTER_WAIT_MS = 800;
// The longest wait for the answers to the un-REGISTERs.
constexpr unsigned W4SUA_SHUTDOWN_UNREGISTER_MS = 900;

// Destroys pjsua (pjsua_destroy2 with the flags) after bounding every
// account's un-REGISTER wait by W4SUA_SHUTDOWN_UNREGISTER_MS.
pj_status_t w4sua_shutdown(unsigned flags);
