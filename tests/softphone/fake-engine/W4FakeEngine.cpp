#include "W4FakeEngine.h"
#include "W4FakeEngineControl.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "W4EnvironmentManager.h"
#include "W4Singleton.h"

namespace W4 {
namespace Test {

namespace {

const bool registered = [] {
    EnvironmentManager::registerEngine(Engine::CounterPath, [](Engine::Callbacks callbacks) {
        return Util::InitableSingleton<FakeEngine>::create(std::move(callbacks));
    });
    return true;
}();

template <typename T>
std::string text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

} // namespace

FakeEngine::FakeEngine(Callbacks callbacks) : Engine(std::move(callbacks)) {
    (void)registered;
    FakeEngineControl::start();
    m_codecs = {{"PCMU/8000/1", 128}, {"PCMA/8000/1", 127}};
}

void FakeEngine::record(const std::string& line) const {
    if (const char* path = std::getenv("W4_FAKE_ENGINE_RECORD")) {
        std::ofstream out(path, std::ios::app);
        out << line << std::endl;
    }
}

void FakeEngine::destroy() {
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
    const auto fail = Util::getFieldAs<bool>(options, "fail");
    if (fail && *fail)
        return;
    m_valid = true;
    m_state = "running";
}

Result<Engine::AccountId> FakeEngine::createAccount(const Options::Account&) {
    record("createAccount");
    return Result<AccountId>(Status(Status::AccountCreationFailed));
}

Status FakeEngine::registerAccount(const AccountId& accountId) {
    record("registerAccount " + text(accountId));
    return Status();
}

Status FakeEngine::deregisterAccount(const AccountId& accountId, bool force) {
    record("deregisterAccount " + text(accountId) + " " + text(force));
    return Status();
}

Status FakeEngine::enableRtcpXr(const AccountId& accountId, const Options::Account&, uint32_t interval) {
    record("enableRtcpXr " + text(accountId) + " " + text(interval));
    return Status();
}

Status FakeEngine::disableRtcpXr(const AccountId& accountId) {
    record("disableRtcpXr " + text(accountId));
    return Status();
}

Status FakeEngine::acceptCall(const CallId& callId) {
    record("acceptCall " + text(callId));
    return Status();
}

Status FakeEngine::hangupCall(const CallId& callId) {
    record("hangupCall " + text(callId));
    return Status();
}

Status FakeEngine::sendDtmf(const CallId& callId, const std::string& data) {
    record("sendDtmf " + text(callId) + " " + data);
    return Status();
}

Result<Engine::CallInfo> FakeEngine::makeCall(const AccountId& accountId, const Options::Callee&) {
    record("makeCall " + text(accountId));
    return Result<CallInfo>(Status(Status::OutgoingCallCreationFailed));
}

Status FakeEngine::rejectCall(const CallId& callId, uint32_t reason) {
    record("rejectCall " + text(callId) + " " + text(reason));
    return Status();
}

const Engine::Codecs& FakeEngine::codecs() const {
    return m_codecs;
}

Status FakeEngine::setCodecPriority(const std::string& codec, uint32_t priority) {
    record("setCodecPriority " + codec + " " + text(priority));
    return Status();
}

uint32_t FakeEngine::ptime() const {
    return m_ptime;
}

Status FakeEngine::setPtime(uint32_t value) {
    record("setPtime " + text(value));
    m_ptime = value;
    return Status();
}

bool FakeEngine::silenceSupression() const {
    return m_silenceSupression;
}

Status FakeEngine::setSilenceSupression(bool isEnabled) {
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
    record("refreshActiveCalls");
}

} // namespace Test
} // namespace W4
