/*
 * Answers back-end operations inside the process as a SIP peer would, calling the BackendEvents
 * sink set by start() at once rather than over a network. Accounts, conversations, reporters and
 * scripted registration outcomes live in maps guarded by m_mutex. The helpers status() and ended()
 * run with that mutex already held and call the sink under it. control() lets a test script
 * outcomes, inject status and error reports, create incoming calls and drive their state, end and
 * media. Silent mode keeps recording enable and disable but sends none of their reports.
 */
#include "W4CpSdkLocalBackend.h"

#include <sstream>

namespace W4 {
namespace CpSdk {

namespace {

// Reads the rest of the current line and drops only its leading blanks. After "403" has been read
// from "403 Forbidden here", this yields "Forbidden here". Trailing blanks are kept.
std::string restOf(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    return rest;
}

// A single audio offer with direction 1; SRTP is marked secure only when asked.
std::vector<MediaInfo> audioOffer(bool secure) {
    MediaInfo audio;
    audio.mediaType = MediaAudio;
    audio.direction = 1;
    if (secure) {
        audio.encryption.mode = EncryptionSrtp;
        audio.encryption.secure = true;
    }
    return {audio};
}

} // namespace

void LocalBackend::start(BackendEvents* events) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events = events;
}

void LocalBackend::stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events = nullptr;
}

void LocalBackend::status(AccountHandle account, std::uint32_t status, std::uint32_t code, const std::string& text) {
    if (!m_events)
        return;
    AccountStatusChangedEvent event;
    event.accountStatus = status;
    // A nonzero code gives reason 2, and zero gives reason 1; for example, code 403 gives reason
    // 2.
    event.reason = code ? 2 : 1;
    event.signalingStatusCode = code;
    event.statusText = text;
    m_events->accountStatus(account, event);
}

int LocalBackend::enableAccount(AccountHandle account, const AccountSettings& settings, const ConversationSettings&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // operator[] creates the entry on the first enable, and each enable overwrites its settings.
    Account& entry = m_accounts[account];
    entry.settings = settings;
    entry.enabled = true;
    if (m_silent)
        return Ok;
    const auto scripted = m_outcomes.find(settings.username);
    // Outcomes are keyed by username; an unscripted user gets Outcome's defaults, Registered with
    // 200 "OK".
    const Outcome outcome = scripted == m_outcomes.end() ? Outcome() : scripted->second;
    // Registering is always reported first. Outcome None then stops there, leaving the account
    // registering with no further report.
    status(account, StatusRegistering, 0, "Registering");
    switch (outcome.kind) {
    case Outcome::Registered:
        entry.registered = true;
        status(account, StatusRegistered, outcome.code, outcome.text);
        break;
    case Outcome::Failed:
        status(account, StatusWaitingToRetry, outcome.code, outcome.text);
        break;
    case Outcome::Rejected:
        status(account, StatusUnregistered, outcome.code, outcome.text);
        break;
    case Outcome::None:
        break;
    }
    return Ok;
}

int LocalBackend::disableAccount(AccountHandle account, bool) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_accounts.find(account);
    if (found == m_accounts.end())
        return NotFound;
    found->second.enabled = false;
    if (m_silent)
        return Ok;
    // Only a registration is taken back; an account that never registered
    // has nothing to report.
    if (found->second.registered) {
        status(account, StatusUnregistering, 0, "Unregistering");
        status(account, StatusUnregistered, 0, "Unregistered");
    }
    found->second.registered = false;
    return Ok;
}

void LocalBackend::destroyAccount(AccountHandle account) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accounts.erase(account);
}

int LocalBackend::acceptConversation(ConversationHandle conversation, const MediaInfo& localMedia) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_conversations.find(conversation);
    if (found == m_conversations.end())
        return NotFound;
    // A conversation is accepted at most once; a second accept returns BadState.
    if (found->second.connected)
        return BadState;
    found->second.connected = true;
    if (m_events) {
        ConversationStateChangedEvent state;
        state.conversationState = StateConnected;
        m_events->conversationState(conversation, state);
        // The media report echoes the caller's localMedia as its only entry.
        m_events->mediaChanged(conversation, MediaChangedEvent{{localMedia}});
    }
    return Ok;
}

void LocalBackend::ended(ConversationHandle conversation, std::uint32_t reason, std::uint32_t code,
                         const std::string& what) {
    // The entry is erased before the event is sent, so the handle is already unknown when the sink
    // sees the end.
    m_conversations.erase(conversation);
    if (!m_events)
        return;
    ConversationEndedEvent event;
    event.endReason = reason;
    event.sipResponseCode = code;
    event.signallingEndEvent = what;
    m_events->conversationEnded(conversation, event);
}

int LocalBackend::rejectConversation(ConversationHandle conversation, std::uint32_t sipCode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_conversations.find(conversation);
    if (found == m_conversations.end())
        return NotFound;
    // Only an unanswered call can be rejected, and only with a code from 300 to 699: 486 passes,
    // 200 gives BadState.
    if (found->second.connected || sipCode < 300 || sipCode > 699)
        return BadState;
    ended(conversation, EndByLocal, sipCode, std::to_string(sipCode));
    return Ok;
}

int LocalBackend::endConversation(ConversationHandle conversation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_conversations.find(conversation);
    if (found == m_conversations.end())
        return NotFound;
    // An answered call ends as a BYE with code 0; an unanswered one is reported as ended locally
    // with 480.
    if (found->second.connected)
        ended(conversation, EndByLocal, 0, "BYE");
    else
        ended(conversation, EndByLocal, 480, "480");
    return Ok;
}

int LocalBackend::sendDtmf(ConversationHandle conversation, const std::string&, std::string&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_conversations.find(conversation);
    if (found == m_conversations.end())
        return NotFound;
    // Only existence and the connected state are checked; the tones are neither validated nor
    // sent, and refusal is left untouched.
    return found->second.connected ? Ok : BadState;
}

int LocalBackend::sendRinging(ConversationHandle conversation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_conversations.count(conversation) ? Ok : NotFound;
}

int LocalBackend::startReporter(ReporterHandle reporter, const CallQualityReporterConfig& config) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Starting again with the same handle replaces that reporter's configuration.
    m_reporters[reporter] = config;
    return Ok;
}

void LocalBackend::stopReporter(ReporterHandle reporter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reporters.erase(reporter);
}

AccountHandle LocalBackend::accountOf(const std::string& username, bool enabledOnly) const {
    // m_accounts iterates in ascending handle order, so the last match is the highest handle:
    // handles 2 and 5 for one user give 5. A result of 0 means no match.
    AccountHandle last = 0;
    for (const auto& entry : m_accounts)
        if (entry.second.settings.username == username && (!enabledOnly || entry.second.enabled))
            last = entry.first;
    return last;
}

std::string LocalBackend::control(const std::string& command, const std::string& arguments) {
    std::istringstream in(arguments);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (command == "silent") {
        // Any argument other than exactly "on" turns silent mode off.
        m_silent = arguments == "on";
        return "ok";
    }
    if (command == "outcome") {
        std::string user, kind;
        in >> user >> kind;
        Outcome outcome;
        // An empty branch, so "registered" keeps Outcome's defaults of 200 "OK".
        if (kind == "registered") {
        } else if (kind == "none") {
            outcome.kind = Outcome::None;
        } else if (kind == "failed" || kind == "rejected") {
            outcome.kind = kind == "failed" ? Outcome::Failed : Outcome::Rejected;
            // failed and rejected need a numeric code; the text after it may be empty.
            if (!(in >> outcome.code))
                return "error " + kind + " takes a code and a text";
            outcome.text = restOf(in);
        } else {
            return "error unknown outcome " + kind;
        }
        // Replaces any earlier outcome for the user and applies only to later enables.
        m_outcomes[user] = outcome;
        return "ok";
    }
    if (command == "status" || command == "account-error") {
        std::string user;
        in >> user;
        // status and account-error look at all of the user's accounts, enabled or not, unlike
        // incoming.
        const AccountHandle account = accountOf(user, false);
        if (!account)
            return "error no account of " + user;
        if (command == "account-error") {
            if (m_events)
                m_events->accountError(account, AccountErrorEvent{restOf(in)});
            return "ok";
        }
        std::uint32_t value = 0, code = 0;
        if (!(in >> value >> code))
            return "error status takes a status and a code";
        const std::string text = restOf(in);
        // Registered and Unregistering mark the account registered, so a later disable reports the
        // unregistration; Unregistered clears the flag; other statuses leave it.
        if (value == StatusRegistered || value == StatusUnregistering)
            m_accounts[account].registered = true;
        else if (value == StatusUnregistered)
            m_accounts[account].registered = false;
        status(account, value, code, text);
        return "ok";
    }
    if (command == "incoming") {
        std::string user, caller, secure;
        in >> user >> caller >> secure;
        const AccountHandle account = accountOf(user, true);
        if (!account || caller.empty())
            return "error no enabled account of " + user;
        // Handles start at 1 and only increase, so an ended conversation's handle is not reused.
        const ConversationHandle conversation = m_nextConversation++;
        m_conversations[conversation].account = account;
        if (m_events) {
            const AccountSettings& settings = m_accounts[account].settings;
            NewConversationEvent event;
            event.account = account;
            event.conversationType = ConversationIncoming;
            event.localAddress = "sip:" + settings.username + "@" + settings.domain;
            event.remoteAddress = caller;
            event.remoteMediaInfo = audioOffer(secure == "secure");
            m_events->newConversation(conversation, event);
        }
        return "ok " + std::to_string(conversation);
    }
    // state, end and media share the conversation parse; other commands skip it.
    ConversationHandle conversation = 0;
    if (command == "state" || command == "end" || command == "media") {
        if (!(in >> conversation) || !m_conversations.count(conversation))
            return "error no such conversation";
    }
    if (command == "state") {
        std::uint32_t state = 0;
        if (!(in >> state))
            return "error state takes a number";
        if (m_events)
            m_events->conversationState(conversation, ConversationStateChangedEvent{state, "", ""});
        return "ok";
    }
    if (command == "end") {
        std::string how;
        in >> how;
        if (how != "bye" && how != "cancel")
            return "error end takes bye or cancel";
        // bye reports code 0 and "BYE"; cancel reports 487 and "CANCEL"; both are ended by the
        // remote side.
        ended(conversation, EndByRemote, how == "bye" ? 0 : 487, how == "bye" ? "BYE" : "CANCEL");
        return "ok";
    }
    if (command == "media") {
        std::string secure;
        in >> secure;
        if (m_events)
            m_events->mediaChangeRequest(conversation, MediaChangeRequestEvent{audioOffer(secure == "secure")});
        return "ok";
    }
    if (command == "reporters") {
        std::string out = "ok";
        // Each running reporter, in handle order: account 3, interval 30 and URI sip:q@h give "
        // 3:30:sip:q@h".
        for (const auto& entry : m_reporters)
            out += " " + std::to_string(entry.second.accountId) + ":" +
                   std::to_string(entry.second.reportingIntervalSeconds) + ":" + entry.second.reportingServiceSipUri;
        return out;
    }
    return "error unknown command " + command;
}

} // namespace CpSdk
} // namespace W4
