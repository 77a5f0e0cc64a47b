#include "W4CallManager.h"

#include "W4Log.h"

namespace W4 {

CallManager::CallManager() {
    W4_TRACE_ENTRY("");
}

void CallManager::init(EnvironmentManager::Environment environment) {
    W4_TRACE_ENTRY("");
    m_engine = environment.m_engine;
    m_accountManager = environment.m_accountManager;
}

void CallManager::onIncomingCall(const Engine::CallInfo& info) {
    W4_TRACE_ENTRY("info = " << info);
}

void CallManager::onAcceptedCall(Engine::CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
}

void CallManager::onDeclinedCall(Engine::CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
}

void CallManager::onFinishedCall(Engine::CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
}

void CallManager::onRingingCall(Engine::CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
}

void CallManager::onCalleeNotFound(Engine::CallId callId) {
    W4_TRACE_ENTRY("callId = " << callId);
}

} // namespace W4
