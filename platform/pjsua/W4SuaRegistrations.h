// The registrations both engines keep on their own: an account that must
// give way (pjsua has no room for another account) while its REGISTER is
// unanswered is deleted at once, and pjsip's registration client of it,
// which pjsua no longer knows, waits for that REGISTER's answer by itself;
// a binding the answer made is then taken back with an un-REGISTER (which
// answers a challenge), and the client is destroyed. A challenge to the
// REGISTER is not answered: it made no binding. A client let go while a
// request of it is on its way (given up, or left to a new account with its
// Contact) answers no challenge either: its credentials are taken before it
// is destroyed, on a timer of pjsua's, so on the thread that handles
// pjsip's callbacks. A challenge that thread reads before it runs the timer
// (on the pjsip engine, within its poll bound, 50 ms) is still answered.
//
// Threads: the functions run on the caller's loop, one thread at a time (the
// helper's thread, the service's main event loop). The answers to the
// REGISTERs come on pjsip's threads and are only recorded there (a
// challenge also takes the client's credentials away), under a small lock
// of this module that is never held across a call into pjsua or pjsip. A
// registration client is destroyed once, here, never while pjsip's
// callback may still use it: pjsip defers the destruction of a
// client whose transaction is on its way until the transaction has ended.
// pjsua's end (w4sua_phone_end) takes back what is still kept, within its
// budget, and lets the rest go before pjsua is destroyed; nothing here
// touches a registration client once pjsua is gone.
#pragma once

#include <pjsua-lib/pjsua.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Most registrations kept at once: beyond them the oldest is given up, and
// the registrar may keep its binding.
constexpr std::size_t W4SUA_MAX_KEPT_REGISTRATIONS = 16;

// The longest wait, on both engines, for the answer to the REGISTER (or
// un-REGISTER) of an account deregistered while it is on its way, from the
// deregistration, in pjsua and then kept on its own: longer than pjsip's
// transaction of the request (32 s), so that the request's own end (its
// answer, or its time-out) ends the wait, and a binding any answer makes is
// taken back.
constexpr long W4SUA_REGISTER_ANSWER_WAIT_SEC = 40;

// What a call on the kept registrations has to tell its caller.
struct w4sua_kept_changes {
    // Lines for the caller's log at WARN: a registrar may keep a binding.
    std::vector<std::string> warnings;
    // The transport of each kept registration let go (once per
    // registration): the caller may close it if nothing else uses it.
    std::vector<pjsua_transport_id> released;
};

// An account whose REGISTER is unanswered and which may give way, with the
// end of the wait for that REGISTER's answer.
struct w4sua_waiting_account {
    pjsua_acc_id acc;
    pj_time_val deadline;
};

// Makes room in pjsua for another account: while pjsua has none to spare,
// the waiting account due soonest has its registration kept on its own
// (w4sua_registrations_keep) and is handed to `remove`, which must delete it
// from pjsua; `kept` tells whether a registration was kept (false: the
// account had no registration client left, so no binding to take back).
// Stops when pjsua has room or no waiting account is left.
void w4sua_registrations_make_room(std::vector<w4sua_waiting_account> waiting,
                                   const std::function<void(pjsua_acc_id acc, bool kept)>& remove,
                                   w4sua_kept_changes* changes);

// Takes the account's registration client out of pjsua, so that deleting
// the account leaves it, and keeps it until its REGISTER's answer, at most
// until `deadline` (pj_gettickcount). False when the account has none.
bool w4sua_registrations_keep(pjsua_acc_id acc, const pj_time_val& deadline, w4sua_kept_changes* changes);

// Deletes the account from pjsua (pjsua_acc_del). pjsua un-REGISTERs an
// account that has a registration client as it deletes it, and nothing
// would await the answer: the un-REGISTER is sent first and the client kept
// on its own until its answer (a challenge to it is answered), at most until
// `deadline`, so that the phone's end (w4sua_phone_end) awaits it too.
// `kept` (may be null) tells whether it was kept: its transport is then
// released through `changes` once the answer is in. A client with a request
// on its way is destroyed as pjsua_acc_del does.
pj_status_t w4sua_registrations_delete_account(pjsua_acc_id acc, const pj_time_val& deadline, bool* kept,
                                 w4sua_kept_changes* changes);

// A new account has the Contact of the earlier accounts of its user on its
// transport when that is UDP (over TCP and TLS the Contacts differ in their
// registration ids): a binding their REGISTERs make at its registrar is the
// new account's, and their un-REGISTER would take it away. Of `left`
// (accounts still in pjsua, left for their REGISTER's answer), those at its
// registrar are handed to `give_up`, which must delete them from pjsua at
// once, while their REGISTER is unanswered, so that they send none; then
// the registrations kept on their own at its registrar are let go without
// one. One at another registrar still takes its binding back there.
void w4sua_registrations_leave_binding_to(pjsua_acc_id acc, w4sua_kept_changes* changes,
                                          const std::vector<pjsua_acc_id>& left = {},
                                          const std::function<void(pjsua_acc_id left)>& give_up = {});

// Lets go of the oldest registration kept on the transport, so that the
// caller may close the transport for a new account that needs its place in
// pjsua: the registrar may keep its binding (a warning). False when none is
// kept on it.
bool w4sua_registrations_give_up(pjsua_transport_id transport, w4sua_kept_changes* changes);

// Un-REGISTERs the kept registrations whose REGISTER was answered 2xx, or
// whose answer was not seen (quitting: answered at all); lets go of those
// answered otherwise, those un-REGISTERed, and those still awaited past
// their deadline (with a warning: the registrar may keep the binding).
void w4sua_registrations_tend(bool quitting, w4sua_kept_changes* changes);

// How many registrations are kept.
std::size_t w4sua_registrations_count();

// The transports the kept registrations still send over (a transport once
// for each).
std::vector<pjsua_transport_id> w4sua_registrations_transports();

// Lets every kept registration go (pjsip frees each once its transaction
// ends). Called before pjsua is destroyed; after pjsua has gone it only
// forgets them.
void w4sua_registrations_release_all(w4sua_kept_changes* changes);

// Whether the account has a REGISTER or un-REGISTER on its way.
bool w4sua_registrations_busy(pjsua_acc_id acc);

// Whether the REGISTER pjsua reports on ended without an answer because this
// phone gave it up (PJ_ECANCELLED, or pjsip's own 503 with that error's text:
// the network changed again while it was unanswered) and pjsua has the account's next REGISTER scheduled: the
// account is still registering, and stays in pjsua for that REGISTER rather
// than being taken for unregistered and deleted. Call it from pjsua's
// registration callback, which holds pjsua's lock.
bool w4sua_registrations_retried(pjsua_acc_id acc, const pjsip_regc_cbparam* param);
