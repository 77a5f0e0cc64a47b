// The fake engine: start-up, media settings, accounts and calls.
//
// Control commands for accounts and calls (texts hold no blanks; "%20" in
// them stands for one):
//   registered ACCOUNT REGISTRAR          raises a registration success
//   unregistered ACCOUNT CODE [DETAILS]   raises a registration failure
//   incoming ACCOUNT CALL CALLER CALLEE [REGISTRAR]
//                                         raises an incoming call
//   accepted|declined|finished|ringing|notfound CALL
//                                         raises that report of the call
//   finished CALL CODE [DETAILS]          raises the call's end for a reason
//                                         (its error): that status code
//   fail OPERATION CODE                   the next request of the operation
//                                         (createAccount, registerAccount,
//                                         makeCall, acceptCall, ...) answers
//                                         that status code
//   duration CALL SECONDS                 what the call reports as its duration

#include "W4FakeEngine.h"
#include "W4FakeEngineControl.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "W4AccountOptions.h"
#include "W4CalleeOptions.h"
#include "W4EnvironmentManager.h"
#include "W4Singleton.h"

namespace W4 {
namespace Test {

namespace {

// Registers a factory for Engine::CounterPath during static start-up. The factory builds the
// single FakeEngine through InitableSingleton, which engine() later returns. The flag exists only
// so that this lambda runs during initialization.
const bool registered = [] {
    EnvironmentManager::registerEngine(Engine::CounterPath, [](Engine::Callbacks callbacks) {
        return Util::InitableSingleton<FakeEngine>::create(std::move(callbacks));
    });
    return true;
}();

// Turns each "%XX" into the byte with that hex value. For "a%20b", at i = 1 the digits "20" give
// 0x20, a blank, and i then skips past them, so the result is "a b". Non-hex digits make std::stoi
// throw, and the control turns that into an error reply.
std::string decoded(const std::string& word) {
    std::string result;
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '%' && i + 2 < word.size()) {
            result += static_cast<char>(std::stoi(word.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            result += word[i];
        }
    }
    return result;
}

// This is only a lower bound, so each command handles extra words itself. The thrown message
// becomes the reply "error too few words".
void expectWords(const std::vector<std::string>& words, size_t count) {
    if (words.size() < count)
        throw std::runtime_error("too few words");
}

std::string registeredCommand(const std::vector<std::string>& words) {
    expectWords(words, 3);
    engine()->callbacks().onRegistrationSuccess(std::stoi(words[1]), decoded(words[2]));
    return "ok";
}

// The words from the first on, decoded and joined by blanks.
std::string detailsOf(const std::vector<std::string>& words, size_t first) {
    std::string details;
    // No blank goes before the first word, so words {"x", "a", "b"} from 1 give "a b". When first
    // is past the end, the result is empty.
    for (size_t i = first; i < words.size(); ++i)
        details += (i > first ? " " : "") + decoded(words[i]);
    return details;
}

std::string unregisteredCommand(const std::vector<std::string>& words) {
    expectWords(words, 3);
    // The number is cast straight to Status::Code. The words after it form the details, which are
    // empty when there are none.
    const Status status(static_cast<Status::Code>(std::stoi(words[2])), detailsOf(words, 3));
    engine()->callbacks().onRegistrationFailure(std::stoi(words[1]), status);
    return "ok";
}

std::string incomingCommand(const std::vector<std::string>& words) {
    expectWords(words, 5);
    const auto instance = engine();
    Engine::CallInfo info;
    info.accountId = std::stoi(words[1]);
    info.callId = std::stoi(words[2]);
    info.caller = decoded(words[3]);
    info.callee = decoded(words[4]);
    // REGISTRAR is optional; without it, registrarAddress keeps its default.
    if (words.size() > 5)
        info.registrarAddress = decoded(words[5]);
    const Engine::CallId callId = info.callId;
    // The duration callback holds a raw pointer to the engine and looks the call up on every read,
    // so a later "duration CALL SECONDS" changes what it reports. The engine must outlive the call
    // info.
    FakeEngine* raw = instance.get();
    info.duration = [raw, callId] { return raw->duration(callId); };
    instance->callbacks().onIncomingCall(info);
    return "ok";
}

// One handler serves five report words. "finished" with a CODE becomes a failed call carrying
// Status(CODE, DETAILS); without a CODE it is a plain finish. Only "notfound" reaches the last
// branch from the table, and it reports the callee as not found.
std::string callCommand(const std::vector<std::string>& words) {
    expectWords(words, 2);
    const Engine::Callbacks& callbacks = engine()->callbacks();
    const Engine::CallId callId = std::stoi(words[1]);
    const std::string& report = words[0];
    if (report == "accepted")
        callbacks.onAcceptedCall(callId);
    else if (report == "declined")
        callbacks.onDeclinedCall(callId);
    else if (report == "finished" && words.size() > 2)
        callbacks.onFailedCall(callId, Status(static_cast<Status::Code>(std::stoi(words[2])), detailsOf(words, 3)));
    else if (report == "finished")
        callbacks.onFinishedCall(callId);
    else if (report == "ringing")
        callbacks.onRingingCall(callId);
    else
        callbacks.onCalleeNotFound(callId);
    return "ok";
}

// Stores a Status with no details. The OPERATION word is not checked, so a name that no request
// uses is stored but never taken. A second fail for the same operation replaces the first.
std::string failCommand(const std::vector<std::string>& words) {
    expectWords(words, 3);
    engine()->failNext(words[1], Status(static_cast<Status::Code>(std::stoi(words[2]))));
    return "ok";
}

std::string durationCommand(const std::vector<std::string>& words) {
    expectWords(words, 3);
    // SECONDS goes through std::stoul and is then cast to uint32_t. The call does not need to
    // exist yet; a later makeCall or incoming call with this id reads the value.
    engine()->setDuration(std::stoi(words[1]), static_cast<uint32_t>(std::stoul(words[2])));
    return "ok";
}

// Adds this file's commands to the control table during static start-up. The table is a
// function-local static, so this works whatever order the files initialize in.
const bool callCommandsAdded = [] {
    FakeEngineControl::addCommand("registered", registeredCommand);
    FakeEngineControl::addCommand("unregistered", unregisteredCommand);
    FakeEngineControl::addCommand("incoming", incomingCommand);
    for (const char* report : {"accepted", "declined", "finished", "ringing", "notfound"})
        FakeEngineControl::addCommand(report, callCommand);
    FakeEngineControl::addCommand("fail", failCommand);
    FakeEngineControl::addCommand("duration", durationCommand);
    return true;
}();

} // namespace

// Touches both start-up flags, then starts the control listener; start itself runs only once, even
// if several engines are built. Codecs begin as PCMU with priority 128 and PCMA with priority 127.
FakeEngine::FakeEngine(Callbacks callbacks) : Engine(std::move(callbacks)) {
    (void)registered;
    (void)callCommandsAdded;
    FakeEngineControl::start();
    m_codecs = {{"PCMU/8000/1", 128}, {"PCMA/8000/1", 127}};
}

void FakeEngine::record(const std::string& line) const {
    // Reads the variable on every call and reopens the file in append mode each time. Lines from
    // several runs therefore accumulate, and setting the variable later still takes effect. When
    // it is unset, nothing is written.
    if (const char* path = std::getenv("W4_FAKE_ENGINE_RECORD")) {
        std::ofstream out(path, std::ios::app);
        out << line << std::endl;
    }
}

void FakeEngine::destroy() {
    // Only clears validity; the phone state stays as initialize left it.
    record("destroy");
    m_valid = false;
}

bool FakeEngine::isValid() {
    return m_valid;
}

const std::string& FakeEngine::phoneState() const {
    return m_state;
}

void FakeEngine::initialize(const VariantMap& options) {
    record("initialize");
    // With "fail": true, the engine stays invalid and its state stays "created". A missing or
    // false field lets it start.
    const auto fail = Util::getFieldAs<bool>(options, "fail");
    if (fail && *fail)
        return;
    m_valid = true;
    m_state = "running";
}

Result<Engine::AccountId> FakeEngine::createAccount(const Options::Account& settings) {
    const std::string address = settings.m_username + "@" + settings.m_domain;
    // Unlike most operations, the record line comes after the failure check, so a failed create
    // logs the address with no id and uses up no id. For example, the first create of user "u" on
    // domain "d" records "createAccount u@d 1".
    const Status failure = takeFailure("createAccount");
    if (!failure.isSuccess()) {
        record("createAccount " + address);
        return Result<AccountId>(failure);
    }
    AccountId accountId;
    {
        std::lock_guard<std::mutex> lock(m_callsMutex);
        accountId = m_nextAccountId++;
        m_accounts[accountId] = address;
    }
    record("createAccount " + address + " " + text(accountId));
    return Result<AccountId>(accountId);
}

Status FakeEngine::registerAccount(const AccountId& accountId) {
    // The line is recorded before the injected failure is taken, so failed requests still show up
    // in the record.
    record("registerAccount " + text(accountId));
    return takeFailure("registerAccount");
}

Status FakeEngine::deregisterAccount(const AccountId& accountId, bool force) {
    record("deregisterAccount " + text(accountId) + " " + text(force));
    {
        std::lock_guard<std::mutex> lock(m_callsMutex);
        // The account leaves the map even when an injected failure is returned, so a later
        // makeCall from it gets the bare caller "sip:".
        m_accounts.erase(accountId);
    }
    return takeFailure("deregisterAccount");
}

Status FakeEngine::enableRtcpXr(const AccountId& accountId, const Options::Account&, uint32_t interval) {
    record("enableRtcpXr " + text(accountId) + " " + text(interval));
    return takeFailure("enableRtcpXr");
}

Status FakeEngine::disableRtcpXr(const AccountId& accountId) {
    record("disableRtcpXr " + text(accountId));
    return takeFailure("disableRtcpXr");
}

Status FakeEngine::acceptCall(const CallId& callId) {
    record("acceptCall " + text(callId));
    return takeFailure("acceptCall");
}

Status FakeEngine::hangupCall(const CallId& callId) {
    record("hangupCall " + text(callId));
    return takeFailure("hangupCall");
}

Status FakeEngine::sendDtmf(const CallId& callId, const std::string& data) {
    record("sendDtmf " + text(callId) + " " + data);
    return takeFailure("sendDtmf");
}

// "fail makeCall 0" makes the next call answer success without a call, as an
// engine that places no outgoing calls does.
Result<Engine::CallInfo> FakeEngine::makeCall(const AccountId& accountId, const Options::Callee& callee) {
    const std::string target = callee.m_username + "@" + callee.m_domain;
    // Does its own failure lookup instead of calling takeFailure, so the failure check and the id
    // allocation happen under one lock. A failed request uses up no call id.
    bool failed = false;
    Status failure;
    CallInfo info;
    {
        std::lock_guard<std::mutex> lock(m_callsMutex);
        const auto found = m_failures.find("makeCall");
        if (found != m_failures.end()) {
            failed = true;
            failure = found->second;
            m_failures.erase(found);
        } else {
            info.accountId = accountId;
            info.callId = m_nextCallId++;
            const auto account = m_accounts.find(accountId);
            // The caller is "sip:" plus the account's address, for example "sip:u@d". An unknown
            // account gives just "sip:".
            info.caller = "sip:" + (account == m_accounts.end() ? std::string() : account->second);
            info.callee = "sip:" + target;
        }
    }
    if (failed) {
        record("makeCall " + text(accountId) + " " + target);
        return Result<CallInfo>(failure);
    }
    const CallId callId = info.callId;
    // Captures this and reads m_durations on every call, so it follows later duration commands.
    // The first outgoing call gets id 100.
    info.duration = [this, callId] { return duration(callId); };
    record("makeCall " + text(accountId) + " " + target + " " + text(callId));
    return Result<CallInfo>(info);
}

Status FakeEngine::rejectCall(const CallId& callId, uint32_t reason) {
    record("rejectCall " + text(callId) + " " + text(reason));
    return takeFailure("rejectCall");
}

void FakeEngine::failNext(const std::string& operation, const Status& status) {
    std::lock_guard<std::mutex> lock(m_callsMutex);
    m_failures[operation] = status;
}

Status FakeEngine::takeFailure(const std::string& operation) {
    // Consumes the pending failure so that only the next request fails. With none pending, it
    // returns a default Status, the value createAccount's isSuccess check treats as success.
    std::lock_guard<std::mutex> lock(m_callsMutex);
    const auto found = m_failures.find(operation);
    if (found == m_failures.end())
        return Status();
    const Status failure = found->second;
    m_failures.erase(found);
    return failure;
}

void FakeEngine::setDuration(CallId callId, uint32_t seconds) {
    std::lock_guard<std::mutex> lock(m_callsMutex);
    m_durations[callId] = seconds;
}

// A call that was never given a duration reports 0.
uint32_t FakeEngine::duration(CallId callId) const {
    std::lock_guard<std::mutex> lock(m_callsMutex);
    const auto found = m_durations.find(callId);
    return found == m_durations.end() ? 0 : found->second;
}

const Engine::Codecs& FakeEngine::codecs() const {
    return m_codecs;
}

Status FakeEngine::setCodecPriority(const std::string& codec, uint32_t priority) {
    // Records the request without applying it: codecs() keeps its start-up priorities, and no
    // injected failure is consulted.
    record("setCodecPriority " + codec + " " + text(priority));
    return Status();
}

uint32_t FakeEngine::ptime() const {
    return m_ptime;
}

Status FakeEngine::setPtime(uint32_t value) {
    record("setPtime " + text(value));
    // Any value is stored as given; the starting value is 20.
    m_ptime = value;
    return Status();
}

bool FakeEngine::silenceSupression() const {
    return m_silenceSupression;
}

Status FakeEngine::setSilenceSupression(bool isEnabled) {
    // This setter and the two below it write no record line, ignore injected failures and always
    // succeed.
    m_silenceSupression = isEnabled;
    return Status();
}

bool FakeEngine::autoEchoCancellation() const {
    return m_echoCancellation;
}

Status FakeEngine::setAutoEchoCancellation(bool isEnabled) {
    m_echoCancellation = isEnabled;
    return Status();
}

bool FakeEngine::autoGainControl() const {
    return m_gainControl;
}

Status FakeEngine::setAutoGainControl(bool isEnabled) {
    m_gainControl = isEnabled;
    return Status();
}

void FakeEngine::refreshActiveCalls() {
    // Only records the request; no call reports follow from it.
    record("refreshActiveCalls");
}

} // namespace Test
} // namespace W4
