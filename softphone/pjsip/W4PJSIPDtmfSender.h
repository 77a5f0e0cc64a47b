#pragma once

// Sends the RFC 2833 digits of calls through pjsua, holding them back while
// a call's media is about to be renegotiated.
//
// pjsua rebuilds a call's audio stream when an offer/answer exchange changes
// its media (for example the re-INVITE that locks the codec after an answer
// that listed several), and digits still queued on the old stream are lost.
// Digits asked for while such an exchange is pending or in progress wait
// here, and go out in order once the call's media has settled.
//
// pjsua gives the id of an ended call to a later call: digits name their
// call by its id and its pjsua user data, which no later call of the id has
// (W4SuaCallOperations.h), and are sent only in the call of that user data, now or
// when they have waited. Digits of a call that has ended are dropped (and
// logged), never sent in the call that took its id.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <pjsua-lib/pjsua.h>

namespace W4 {

class PJSIPDtmfSender {
public:
    // Sends the digits in the call of this id and user data now, or keeps
    // them for when the call's media has settled (then PJ_SUCCESS). Digits
    // kept count against the audio stream's queue: a total that the stream
    // would refuse is refused here too (PJ_ETOOMANY). A call of the id that
    // no longer has that user data gets nothing (PJSIP_ESESSIONTERMINATED).
    // Digits the call's session cannot carry as it stands, also those that
    // would wait, are refused with w4sua_call_dtmf_status()'s verdict
    // (w4sua_call_dtmf_verdict()), judged under the same hold of the call as
    // their sending when they go out at once. Any thread.
    pj_status_t send(pjsua_call_id callId, void* userData, const std::string& digits);
    // The call of this id and user data has ended: its waiting digits are
    // dropped, and logged.
    void forget(pjsua_call_id callId, void* userData);
    // Every waiting digit is dropped (pjsua is going away).
    void clear();

    // How often a waiting call is looked at, and for how long at most before
    // its digits go out regardless.
    static constexpr unsigned CheckIntervalMs = 20;
    static constexpr unsigned MaxWaitMs = 5000;
    // The audio stream's queue of outgoing digits: it refuses digits that
    // would make its count reach this.
    static constexpr std::size_t MaxQueuedDigits = 32;

private:
    struct Waiting {
        void* userData = nullptr;
        std::string digits;
        unsigned checks = 0;
        std::uint64_t generation = 0;
    };
    struct Check;

    enum class Media { Gone, Settling, Settled };
    // Whether the call of the id still has that user data, and an
    // offer/answer exchange of it is pending or in progress.
    static Media mediaOf(pjsua_call_id callId, void* userData);
    bool schedule(pjsua_call_id callId, std::uint64_t generation);
    static void onCheck(void* data);
    void check(pjsua_call_id callId, std::uint64_t generation);

    // Held while digits are sent, so that they leave in order.
    std::mutex m_sendMutex;
    // Guards the table.
    std::mutex m_mutex;
    std::map<pjsua_call_id, Waiting> m_waiting;
    std::uint64_t m_nextGeneration = 1;
};

} // namespace W4
