// What the parts of the SIP agent share (not for its users).
#pragma once

#include "W4CpSipAgent.h"

#include <string>

#include <pjsua-lib/pjsua.h>

namespace W4 {
namespace CpSdk {
namespace Detail {

// The helper's one agent, which pjsua's callbacks report to.
extern SipAgent* g_agent;

inline std::string text(const pj_str_t& s) {
    return s.slen > 0 ? std::string(s.ptr, static_cast<size_t>(s.slen)) : std::string();
}

inline pj_str_t str(const std::string& s) {
    return pj_str(const_cast<char*>(s.c_str()));
}

// Digest credentials that answer any realm; they point into the two texts.
inline pjsip_cred_info digestCredentials(const std::string& username, const std::string& password) {
    pjsip_cred_info credentials;
    pj_bzero(&credentials, sizeof credentials);
    credentials.realm = pj_str(const_cast<char*>("*"));
    credentials.scheme = pj_str(const_cast<char*>("digest"));
    credentials.username = str(username);
    credentials.data_type = PJSIP_CRED_DATA_PLAIN_PASSWD;
    credentials.data = str(password);
    return credentials;
}

} // namespace Detail
} // namespace CpSdk
} // namespace W4
