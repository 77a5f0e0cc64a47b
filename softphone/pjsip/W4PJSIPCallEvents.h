// pjsua's call callbacks of the pjsip engine.
#pragma once

#include <string>
#include <utility>

#include <pjsua-lib/pjsua.h>

namespace W4 {

// Installs the incoming-call, call-state, media-state and DTMF callbacks.
void installCallCallbacks(pjsua_callback& callbacks);

// pjsua's local_info and remote_info texts of the call, in that order.
std::pair<std::string, std::string> getLocalAndRemoteUsername(const pjsua_call_info& info);

} // namespace W4
