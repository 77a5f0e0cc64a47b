// pjsua's call callbacks of the pjsip engine.
#pragma once

#include <string>
#include <utility>

#include <pjsua-lib/pjsua.h>

#include "W4Engine.h"

namespace W4 {

// Installs the incoming-call, call-state, media-state and DTMF callbacks.
void installCallCallbacks(pjsua_callback& callbacks);

// pjsua's local_info and remote_info texts of the call, in that order.
std::pair<std::string, std::string> getLocalAndRemoteUsername(const pjsua_call_info& info);

// The pjsua user data that carries the call's number, which names the call
// to the W4Sua call functions (W4SuaCallOperations.h), and the number that user
// data carries (0 for none).
void* callData(Engine::CallId number);
Engine::CallId callNumber(void* data);

} // namespace W4
