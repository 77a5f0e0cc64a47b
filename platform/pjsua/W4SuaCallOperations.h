// The call operations of both engines on a call named by its id and user
// data: its end, its answer and its digits.
//
// The user's end of a call always wins, whatever pjsua's thread is doing.
//
// pjsua_call_hangup() waits up to two seconds for pjsua's lock and the
// call's dialog, which pjsua's thread holds while it handles a message of
// the call, and then fails (PJ_ETIMEDOUT): the call went on, its media kept
// sending the microphone, and no BYE ever left. Here the hang-up is made at
// once when both are free; otherwise the call's media stops as soon as
// pjsua's lock is free (its conference port neither sends nor receives any
// more) and the hang-up is made on pjsua's thread as soon as the call is
// free (a timer of pjsua's), so the BYE, CANCEL or final answer leaves then.
//
// pjsua gives the id of an ended call to a later call. An end, an answer
// or digits name the call by its id and its user data
// (pjsua_call_set_user_data()), which the application gives each call when
// pjsua first tells of it (or with pjsua_call_make_call()) and never gives
// another call, and reach nothing once the call of that id has other user
// data, or none: pjsua's own call functions wait for the call of the id,
// which pjsua's thread may meanwhile end and give to a later call. The
// user data, unlike the SIP Call-ID, is not the caller's to choose: pjsua
// clears it when it gives the id to a new call, so a call whose user data is
// not set yet is no call that any end, answer or digits name.
#pragma once

#include <pjsua-lib/pjsua.h>

// Ends the call of this id and user data with the code, as
// pjsua_call_hangup() does (0: pjsua's choice of 603, 487 or BYE). An
// outgoing call whose INVITE still waits for its name's lookup ends at once
// instead, as a call ended with 487 (Request Terminated), and its INVITE
// never leaves.
// PJ_SUCCESS when it is ended or its end is on its way (*deferred is then
// set when the end waits for pjsua's thread); PJSIP_ESESSIONTERMINATED when
// no call of the id has that user data any more (it has ended: its end is
// reported by pjsua); PJ_EINVAL for a bad id or no user data. Any thread
// known to pjlib; never waits for pjsua's thread.
pj_status_t w4sua_call_end(pjsua_call_id call, void* user_data, unsigned code, pj_bool_t* deferred);

// Answers the call of this id and user data with the code, as
// pjsua_call_answer() does. Waits as long as pjsua waits for a call to hold
// it, and pjsua_call_answer() may then wait as long again for pjsua's lock:
// about 4 s at worst. Never answers a later call that pjsua gave the id:
// PJSIP_ESESSIONTERMINATED when no call of the id has that user data any
// more, also when it ends while the answer waits for it; PJ_EINVAL for a bad
// id or no user data.
pj_status_t w4sua_call_answer(pjsua_call_id call, void* user_data, unsigned code);

// The far end holds the call: its SDP of the session last negotiated sends
// the audio only (a=sendonly) or not at all (a=inactive), so nothing, digits
// included, goes to it until it resumes. pjlib knows no text for it:
// w4sua_call_dtmf_strerror() gives it.
#define W4SUA_EDTMFHELD (PJ_ERRNO_START_USER + PJ_ERRNO_SPACE_SIZE * 9 + 1)

// Sends the digits as RFC 2833 events in the call of this id and user data,
// as pjsua_call_dial_dtmf() does, with the same waits as
// w4sua_call_answer(), once w4sua_call_dtmf_status() has found that its
// session carries them: the judgement and the sending are made under one
// hold of the call, so the digits go to the session judged, and the call
// is waited for once. Any refusal of w4sua_call_dtmf_status() is returned
// as is, and nothing is sent. Never sends them in a later call that pjsua
// gave the id: PJSIP_ESESSIONTERMINATED when no call of the id has that
// user data any more, also when it ends while the digits wait for it;
// PJ_EINVAL for a bad id or no user data.
pj_status_t w4sua_call_dial_dtmf(pjsua_call_id call, void* user_data, const pj_str_t* digits);

// What w4sua_call_dial_dtmf() would answer for the digits of the call of
// this id and user data in its session as it stands, sending nothing: the
// one judgement of both engines on whether the call can carry RFC 2833
// events. PJ_SUCCESS when its audio stream sends them; W4SUA_EDTMFHELD when
// the far end holds the call (the audio is received only, or inactive);
// PJMEDIA_RTP_EREMNORFC2833 when the remote SDP of its last offer/answer
// lists no telephone-event for the audio, as pjmedia reads it;
// PJ_EINVALIDOP when the call has no audio stream otherwise (audio
// refused, or not set up yet). Those are verdicts on the session
// (w4sua_call_dtmf_verdict()). PJSIP_ESESSIONTERMINATED and PJ_EINVAL, and the
// waits, as w4sua_call_dial_dtmf(), and PJ_ETIMEDOUT when the call stays
// busy: they say nothing of the session. Also from within pjsua's
// callbacks.
pj_status_t w4sua_call_dtmf_status(pjsua_call_id call, void* user_data);

// Whether the status of w4sua_call_dtmf_status() or w4sua_call_dial_dtmf()
// is a verdict on the call's session, which holds until its next offer/
// answer: it cannot carry digits (W4SUA_EDTMFHELD,
// PJMEDIA_RTP_EREMNORFC2833, PJ_EINVALIDOP). Not for PJ_SUCCESS, nor for a
// call that could not be reached (ended, busy) or a stream's full queue.
pj_bool_t w4sua_call_dtmf_verdict(pj_status_t status);

// The text of a status of w4sua_call_dtmf_status() or
// w4sua_call_dial_dtmf(), as pj_strerror() writes it into the buffer, with
// the text of W4SUA_EDTMFHELD, which pjlib does not know.
pj_str_t w4sua_call_dtmf_strerror(pj_status_t status, char* buffer, pj_size_t size);

// Under pjsua's lock: whether the call of this id has this user data (never
// for no user data).
pj_bool_t w4sua_call_is(pjsua_call_id call, void* user_data);

// The info of the call of this id (pjsua_call_get_info()) and its user data,
// read together under pjsua's lock: the info is that of the call of that
// user data.
pj_status_t w4sua_call_get_info(pjsua_call_id call, pjsua_call_info* info, void** user_data);
