// The TLS server identity check of the pjsip engine.
//
// pjsip's TLS transport checks, when it connects out, the server's
// certificate against the host it meant to reach (the reference identity, the
// host the account names), by the kind of that name (RFC 5922 7.1, RFC 6125
// 6.4.4; a patch of our pjproject series): an IP address matches only the
// certificate's iPAddress entries, as the same address; a host name only its
// dNSName entries and the host of its sip: and sips: URI entries, ignoring
// case; the subject's common name counts only when the certificate has no
// subject alternative name at all. Nothing is looked up: a certificate name
// never stands for the addresses it resolves to, and a wildcard never matches
// (pjsip warns about a wildcard common name). A mismatch, like an untrusted
// chain, shuts the transport down with PJSIP_TLS_ECERTVERIF when the
// transport verifies the server.
//
// This class keeps that check and writes its comparisons into the log, one
// "comparing <reference> and <certificate name>" line for each name of the
// kind compared, under pjsip's TLS sender name.
#pragma once

#include <pjsip.h>

namespace W4 {

class SuaServerIdentity {
public:
    // Logs the comparisons of every outgoing TLS connection the endpoint
    // completes, until the endpoint is destroyed. Call it after pjsua_init and
    // before the first transport: pjsua then hands the transport reports on
    // to it.
    static pj_status_t install(pjsip_endpoint* endpoint);

    // Matches the reference identity against the certificate the way pjsip's
    // TLS transport does, logging each comparison. True on a match.
    static bool matches(const pj_str_t& reference, const pj_ssl_cert_info& certificate);

    // Compares names, logged: the same address when the reference is an IP
    // address, else equal ignoring case.
    static bool hostsMatch(const pj_str_t& reference, const pj_str_t& certificateName);
};

} // namespace W4
