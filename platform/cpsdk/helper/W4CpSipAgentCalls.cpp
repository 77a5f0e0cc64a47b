// The SIP agent's calls: pjsua's call callbacks, the SDK's call operations,
// and the refusal of requests that would set up or change calls by themselves.
#include "W4CpSipAgent.h"
#include "W4CpSipAgentPrivate.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "W4CpSdkTypes.h"
#include "W4SuaCallOperations.h"
#include "W4SuaCallSrtp.h"
#include "W4SuaOfferCheck.h"
#include "W4SuaPartyText.h"

namespace W4 {
namespace CpSdk {

using namespace Detail;

namespace {

// Whether an SDP offer asks for encrypted audio (SDES keys or a secure profile).
bool offersSrtp(const pjmedia_sdp_session* sdp) {
    if (!sdp)
        return false;
    for (unsigned i = 0; i < sdp->media_count; ++i) {
        const pjmedia_sdp_media* media = sdp->media[i];
        if (text(media->desc.media) != "audio" || media->desc.port == 0)
            continue;
        if (text(media->desc.transport).find("SAVP") != std::string::npos)
            return true;
        for (unsigned a = 0; a < media->attr_count; ++a)
            if (text(media->attr[a]->name) == "crypto")
                return true;
    }
    return false;
}

// The caller as its From names it: with its display name, when it has one,
// as pjsua prints a party ("Carol Smith" <sip:carol@example.com>); else its
// address alone. Printed whole, whatever its length, within the size of the
// message it came in (W4SuaPartyText.h).
std::string partyText(const pjsip_uri* uri, std::size_t bound) {
    const pjsip_uri* address = static_cast<const pjsip_uri*>(pjsip_uri_get_uri(uri));
    // Only a name-addr holds another URI.
    if (address == uri || reinterpret_cast<const pjsip_name_addr*>(uri)->display.slen <= 0)
        return w4sua_party_text(address, bound);
    return w4sua_party_text(uri, bound);
}

} // namespace

void SipAgent::onIncomingCall(pjsua_acc_id acc, pjsua_call_id call, pjsip_rx_data* rdata) {
    if (!g_agent)
        return;
    IncomingReport report;
    report.call = call;
    // The conversation's number names the call from now on, before anything
    // can ask for it: pjsua has cleared the user data of the call's id, which
    // an earlier call may have carried.
    do
        report.conversation = g_agent->m_nextConversation++;
    while (report.conversation == 0);
    pjsua_call_set_user_data(call, userData(report.conversation));
    report.acc = acc;
    report.handle = static_cast<std::uint32_t>(reinterpret_cast<uintptr_t>(pjsua_acc_get_user_data(acc)));
    const std::size_t bound = rdata->msg_info.len > 0 ? static_cast<std::size_t>(rdata->msg_info.len) : 0;
    report.to = w4sua_party_text(static_cast<const pjsip_uri*>(pjsip_uri_get_uri(rdata->msg_info.to->uri)), bound);
    report.from = partyText(rdata->msg_info.from->uri, bound);
    const pjsip_rdata_sdp_info* sdp = pjsip_rdata_get_sdp_info(rdata);
    report.secure = sdp && sdp->sdp ? offersSrtp(sdp->sdp) : false;
    g_agent->queue([report] { g_agent->incoming(report); });
}

void SipAgent::onCallState(pjsua_call_id call, pjsip_event* event) {
    if (!g_agent)
        return;
    pjsua_call_info info;
    if (pjsua_call_get_info(call, &info) != PJ_SUCCESS)
        return;
    if (info.state == PJSIP_INV_STATE_CONFIRMED)
        w4sua_offer_check_end_if_answer_unusable(call);
    CallReport report;
    report.call = call;
    report.state = info.state;
    report.remote = text(info.remote_info);
    report.statusText = text(info.last_status_text);
    report.unusableAnswer = w4sua_offer_check_ended_for_answer(&info, event);
    g_agent->queue([report] { g_agent->callState(report); });
}

void SipAgent::onCallMediaState(pjsua_call_id call) {
    // An answer (in an ACK or a 2xx) naming an address the media cannot
    // use: pjsua started a silent stream, so the call ends (488, "Media
    // address unusable").
    if (!g_agent || w4sua_offer_check_end_if_answer_unusable(call))
        return;
    // The call keeps the SRTP its first offer and answer chose.
    w4sua_call_srtp_settle(call);
    pjsua_call_info info;
    if (pjsua_call_get_info(call, &info) != PJ_SUCCESS)
        return;
    CallReport report;
    report.call = call;
    report.state = info.state;
    report.conferenceSlot = info.conf_slot;
    report.mediaActive = info.conf_slot >= 0 && info.media_status == PJSUA_CALL_MEDIA_ACTIVE;
    for (unsigned i = 0; report.mediaActive && i < info.media_cnt; ++i) {
        pjmedia_transport_info tpinfo;
        pjmedia_transport_info_init(&tpinfo);
        if (pjsua_call_get_med_transport_info(call, i, &tpinfo) != PJ_SUCCESS)
            continue;
        for (unsigned s = 0; s < tpinfo.specific_info_cnt; ++s)
            if (tpinfo.spc_info[s].type == PJMEDIA_TRANSPORT_TYPE_SRTP) {
                // The buffer is a char array: copied out, not cast, as it
                // need not be aligned for the record.
                pjmedia_srtp_info srtp;
                std::memcpy(&srtp, tpinfo.spc_info[s].buffer, sizeof srtp);
                report.secure = report.secure || srtp.active;
            }
    }
    g_agent->queue([report] { g_agent->callMedia(report); });
}

void SipAgent::onCallRxOffer(pjsua_call_id call, const pjmedia_sdp_session* offer, void*, pjsip_status_code* code,
                             pjsua_call_setting*) {
    // A re-INVITE or UPDATE of a call: the client is told, the call goes on.
    // An offer naming an address our media cannot use, or leaving out the
    // SRTP the call has (or adding it to a call without), is refused (488),
    // and the media goes on as it was.
    *code = PJSIP_SC_OK;
    if (!w4sua_offer_check_reoffer_usable(call, offer)) {
        *code = PJSIP_SC_NOT_ACCEPTABLE_HERE;
        return;
    }
    if (!g_agent)
        return;
    const bool secure = offersSrtp(offer);
    g_agent->queue([call, secure] { g_agent->rxOffer(call, secure); });
}

void* SipAgent::userData(std::uint32_t conversation) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(conversation));
}

std::uint32_t SipAgent::conversationOf(pjsua_call_id call) const {
    for (const auto& entry : m_calls)
        if (entry.second.id == call)
            return entry.first;
    return 0;
}

void SipAgent::incoming(const IncomingReport& r) {
    auto account = m_accounts.find(r.handle);
    if (account == m_accounts.end() || account->second.id != r.acc || !account->second.active) {
        // Refused, unless it has ended meanwhile and its id gone to a later
        // call.
        w4sua_call_answer(r.call, userData(r.conversation), PJSIP_SC_TEMPORARILY_UNAVAILABLE);
        return;
    }
    const std::uint32_t conversation = r.conversation;
    m_calls[conversation].id = r.call;
    m_calls[conversation].account = r.handle;
    report(Wire::Message("new").add(conversation).add(r.handle).add(r.to).add(r.from).add(r.secure));
}

void SipAgent::callState(const CallReport& r) {
    const std::uint32_t conversation = conversationOf(r.call);
    if (!conversation)
        return;
    Call& entry = m_calls[conversation];
    if (r.state == PJSIP_INV_STATE_CONFIRMED && !entry.confirmed) {
        entry.confirmed = true;
        report(Wire::Message("state").add(conversation).add(static_cast<std::uint32_t>(StateConnected))
                   .add(r.remote));
        return;
    }
    if (r.state != PJSIP_INV_STATE_DISCONNECTED)
        return;
    Wire::Message ended("ended");
    ended.add(conversation);
    // A call whose media cannot use the remote SDP ends as such, also when
    // the client's accept failed for it (pjsua answered the offer 488).
    if (r.unusableAnswer) {
        ended.add(static_cast<std::uint32_t>(EndFailed)).add(std::uint32_t(PJSIP_SC_NOT_ACCEPTABLE_HERE))
            .add(std::string("media")).add(std::string(w4sua_unusable_answer_error));
    } else if (entry.failed) {
        ended.add(static_cast<std::uint32_t>(EndFailed)).add(entry.code).add(std::to_string(entry.code))
            .add(entry.failure);
    } else {
        if (entry.endedHere) {
            ended.add(static_cast<std::uint32_t>(EndByLocal)).add(entry.code)
                .add(entry.code ? std::to_string(entry.code) : std::string("BYE"));
        } else if (entry.confirmed) {
            ended.add(static_cast<std::uint32_t>(EndByRemote)).add(std::uint32_t(0)).add(std::string("BYE"));
        } else {
            ended.add(static_cast<std::uint32_t>(EndByRemote)).add(std::uint32_t(487)).add(std::string("CANCEL"));
        }
        ended.add(r.statusText);
    }
    m_calls.erase(conversation);
    report(ended);
    updateSound();
}

void SipAgent::rxOffer(pjsua_call_id call, bool secure) {
    const std::uint32_t conversation = conversationOf(call);
    if (conversation)
        report(Wire::Message("media-change").add(conversation).add(secure));
}

bool SipAgent::ended(std::uint32_t conversation) const {
    const auto found = m_calls.find(conversation);
    if (found == m_calls.end())
        return conversation != 0 && conversation < m_nextConversation;
    if (found->second.endedHere)
        return true;
    // A call of that id with other user data is a later call: this one has
    // ended, and its end's report is on its way.
    pjsua_call_info info;
    void* data = nullptr;
    if (w4sua_call_get_info(found->second.id, &info, &data) != PJ_SUCCESS ||
        info.state == PJSIP_INV_STATE_DISCONNECTED)
        return true;
    return data != userData(conversation);
}

void SipAgent::ringing(std::uint32_t conversation) {
    auto found = m_calls.find(conversation);
    if (ended(conversation)) {
        // The call ended meanwhile, as its own report says.
        result("ringing", conversation, PJ_SUCCESS);
        return;
    }
    if (found == m_calls.end() || found->second.confirmed) {
        result("ringing", conversation, PJ_EINVALIDOP);
        return;
    }
    const pj_status_t status = w4sua_call_answer(found->second.id, userData(conversation), PJSIP_SC_RINGING);
    result("ringing", conversation, status == PJSIP_ESESSIONTERMINATED ? PJ_SUCCESS : status);
}

void SipAgent::accept(std::uint32_t conversation) {
    auto found = m_calls.find(conversation);
    if (ended(conversation)) {
        // The caller's CANCEL or BYE, or the user's own refusal, came
        // first: the call ends as that end says, which is reported.
        result("accept", conversation, PJ_SUCCESS);
        return;
    }
    if (found == m_calls.end() || found->second.confirmed) {
        result("accept", conversation, PJ_EINVALIDOP);
        return;
    }
    // The account answers encrypted audio exactly when the offer asked for it.
    // pjsua's thread may end the call while the answer waits for it and give
    // its id to a later call: the answer goes to this conversation's call only.
    const pj_status_t answered = w4sua_call_answer(found->second.id, userData(conversation), PJSIP_SC_OK);
    if (answered == PJSIP_ESESSIONTERMINATED) {
        // Ended meanwhile: its end's report follows.
        result("accept", conversation, PJ_SUCCESS);
        return;
    }
    if (answered == PJ_SUCCESS)
        found->second.answered = true;
    if (answered != PJ_SUCCESS) {
        // The call cannot be answered: it is refused rather than left ringing.
        char buffer[PJ_ERR_MSG_SIZE];
        pj_strerror(answered, buffer, sizeof buffer);
        found->second.failed = true;
        found->second.code = PJSIP_SC_INTERNAL_SERVER_ERROR;
        found->second.failure = buffer;
        w4sua_call_end(found->second.id, userData(conversation), PJSIP_SC_INTERNAL_SERVER_ERROR, nullptr);
    }
    result("accept", conversation, answered);
}

void SipAgent::reject(std::uint32_t conversation, std::uint32_t code) {
    auto found = m_calls.find(conversation);
    if (ended(conversation)) {
        // Already ended, or ending: the refusal has nothing left to do.
        result("reject", conversation, PJ_SUCCESS);
        return;
    }
    if (found == m_calls.end()) {
        result("reject", conversation, PJ_EINVALIDOP);
        return;
    }
    found->second.endedHere = true;
    if (found->second.answered) {
        // The refusal crossed the answer, which has gone out: the call is
        // ended with a BYE.
        found->second.code = 0;
        result("reject", conversation, w4sua_call_end(found->second.id, userData(conversation), 0, nullptr));
        return;
    }
    found->second.code = code;
    const pj_status_t status = w4sua_call_answer(found->second.id, userData(conversation), code);
    result("reject", conversation, status == PJSIP_ESESSIONTERMINATED ? PJ_SUCCESS : status);
}

void SipAgent::end(std::uint32_t conversation) {
    auto found = m_calls.find(conversation);
    if (ended(conversation)) {
        // Ended by either side already: one BYE, or one refusal, is enough.
        result("end", conversation, PJ_SUCCESS);
        return;
    }
    if (found == m_calls.end()) {
        result("end", conversation, PJ_ENOTFOUND);
        return;
    }
    found->second.endedHere = true;
    // Before the answer the call is refused with 480; after it, a BYE. As on
    // the pjsip engine, the end never waits for pjsua's lock (W4SuaCallOperations.h).
    found->second.code =
        found->second.confirmed || found->second.answered ? 0 : PJSIP_SC_TEMPORARILY_UNAVAILABLE;
    result("end", conversation, w4sua_call_end(found->second.id, userData(conversation), found->second.code, nullptr));
}

void SipAgent::dtmf(std::uint32_t conversation, const std::string& tones) {
    auto found = m_calls.find(conversation);
    const bool valid = !tones.empty() && tones.find_first_not_of(Wire::ToneCharacters) == std::string::npos;
    // pjmedia's stream queues a few digits at a time: the SDK's user is told
    // the digits were taken, so those that find the queue full wait their
    // turn here, behind those already waiting, and go out as the queue
    // drains. The SDK sends no more than fit (Wire::MaxWaitingTones); any
    // that do not are refused whole, and reported gone at once.
    if (found == m_calls.end() || !valid || !found->second.confirmed ||
        found->second.waitingDigits.size() + tones.size() > Wire::MaxWaitingTones) {
        report(Wire::Message("dtmf-out").add(conversation).add(static_cast<std::uint64_t>(tones.size())));
        result("dtmf", conversation, found == m_calls.end() || !valid || !found->second.confirmed ? PJ_EINVALIDOP
                                                                                                  : PJ_ETOOMANY);
        return;
    }
    Call& call = found->second;
    call.waitingDigits += tones;
    result("dtmf", conversation, sendWaitingDigits(conversation, call));
}

pj_status_t SipAgent::sendWaitingDigits(std::uint32_t conversation, Call& call) {
    const size_t before = call.waitingDigits.size();
    pj_status_t status = PJ_SUCCESS;
    while (!call.waitingDigits.empty()) {
        const char digit[2] = {call.waitingDigits.front(), '\0'};
        pj_str_t text = pj_str(const_cast<char*>(digit));
        // The call may have ended, its end's report still on its way, and
        // its id gone to a later call: the digit goes to this conversation's
        // call only.
        status = w4sua_call_dial_dtmf(call.id, userData(conversation), &text);
        if (status == PJ_ETOOMANY) {
            status = PJ_SUCCESS;
            break;
        }
        if (status != PJ_SUCCESS) {
            call.waitingDigits.clear();
            break;
        }
        call.waitingDigits.erase(0, 1);
    }
    if (call.waitingDigits.size() != before)
        report(Wire::Message("dtmf-out").add(conversation).add(
            static_cast<std::uint64_t>(before - call.waitingDigits.size())));
    return status;
}

void SipAgent::sendWaitingDigits() {
    for (auto& entry : m_calls) {
        if (entry.second.waitingDigits.empty())
            continue;
        // A call that has ended takes its digits with it, as its end says.
        const pj_status_t status = sendWaitingDigits(entry.first, entry.second);
        if (status != PJ_SUCCESS && status != PJSIP_ESESSIONTERMINATED)
            result("dtmf", entry.first, status);
    }
}

} // namespace CpSdk
} // namespace W4
