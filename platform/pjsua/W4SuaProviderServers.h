// The servers of each account's provider, and so who may ring the phone, for
// the pjsip engine and the SIP helper alike (the admission rule,
// W4SuaAdmissionRule.h, applies it ahead of pjsua's modules).
//
// An account whose registration a registrar has answered takes INVITEs
// outside a dialog from its provider's servers only: the address that answer
// came from, every address its registrar's name resolves to and every
// address of its proxies' names (pjsua's outbound proxies too). A provider
// whose name has several addresses (servers sharing their registrations)
// rings the phone from any of them. A server's address counts with the port
// the account sends to (the URI's, or the transport's default): the
// registrar's host with another port is a stranger, over UDP as over a TCP
// or TLS connection (a server that calls over a connection of its own must
// open it from that port). A TCP or TLS account's provider counts over a
// connection of the account's own kind only: a datagram's source is
// anyone's to write, and a TLS account takes no call in the clear.
//
// The names are never looked up here: the resolution of SIP targets
// (W4SuaResolver.h), off pjsip's threads, hands every name's answer over
// (w4sua_provider_name_resolved), and an account keeps the last answer for
// each of its names, also between the resolver's lookups; a lookup at a
// registration or its refresh brings a name that moved up to date. At most
// MaxAddresses addresses are kept per name, whatever a name server answers.
//
// An incoming request goes to the account whose provider's servers hold its
// source, the one whose user and domain its Request-URI or To names first;
// with no such account, to pjsua's own choice (by user and domain), which
// then admits it or not. So two accounts of one user name on two providers
// each take their own provider's calls.
#pragma once

#include <pjsua-lib/pjsua.h>

#include <string>
#include <vector>

// The most addresses kept for one name.
constexpr unsigned W4SUA_PROVIDER_MAX_ADDRESSES = PJSIP_MAX_RESOLVED_ADDRESSES;

// The registrar of the account is the source of this answer to its REGISTER
// (from on_reg_state2, for a 2xx that grants time); its registrar's and
// proxies' names are taken from the account's configuration. Kept until the
// next such answer or until the account is forgotten, also while it is
// unregistered.
void w4sua_provider_set_registrar(pjsua_acc_id account, const pjsip_rx_data* answer);

// The account is gone (before or after pjsua_acc_del): its registrar is
// forgotten, so that a new account in its slot admits no one of the old.
void w4sua_provider_forget(pjsua_acc_id account);

// Every account forgets its registrar (a new endpoint).
void w4sua_provider_reset();

// The addresses a host name resolved to, from the resolution of SIP targets
// (any thread; never looks anything up).
void w4sua_provider_name_resolved(const std::string& host, const std::vector<pj_sockaddr>& addresses);

// Whether a registrar has answered the account (and it is not forgotten).
bool w4sua_provider_has_registrar(pjsua_acc_id account);

// Whether an INVITE from that source, come over that kind of transport, is
// admitted for the account: PJ_TRUE when the account has no registrar yet or
// the source is one of its provider's servers.
pj_bool_t w4sua_provider_admits(pjsua_acc_id account, const pj_sockaddr* source, pjsip_transport_type_e kind);

// Where a request for the account comes from, as "address:port" (as pjsip
// names a packet's source): the address its registrar last answered from
// when the source is one of the account's provider's servers, else the
// source itself. A call that any server of the provider brings is the
// registrar's call.
std::string w4sua_provider_of(pjsua_acc_id account, const pjsip_rx_data* rdata);

// pjsua's on_acc_find_for_incoming: the account of the provider the request
// comes from, as above.
void w4sua_provider_find_account(const pjsip_rx_data* rdata, pjsua_acc_id* account);
