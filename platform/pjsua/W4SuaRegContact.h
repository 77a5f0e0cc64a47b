// The Contact this phone sends, and the whole Contact of a registration, in
// one module on the way out: one place says what a message's Contact names,
// what a REGISTER binds and what it removes. Nothing else of the layer
// writes a Contact.
//
// Of every message that leaves over a connection this phone opened (TCP,
// TLS), pjsua names the listener (its published host and port) in the
// Contact when it could not find the connection without a lookup (a
// registrar or proxy given by name). The Contact names the connection's own
// address instead, as pjsua builds it for one given by address, so that an
// account's Contact is the same either way. A message that already names the
// connection (pjsua's rewrite once the registrar's answer showed it) is left
// as it is, but for a removal of the listener's binding, which the registrar
// never had.
//
// Of a REGISTER that binds a Contact naming an earlier connection (what pjsua
// made or what a registrar saw of it, behind a NAT another port) while it
// leaves over another one (the registrar's name moved, the old connection
// ended), the Contact names the connection it leaves over: a registrar that
// checks the Contact against the connection would refuse the old one.
//
// Every send starts from the Contact as pjsua made it: a message sent again
// over another connection (the name's next address) is written from it, not
// from the last connection's.
//
// What a REGISTER removes: the registrar holds exactly one binding of the
// account, the live one, whatever came before (the address moved, the
// gateway changed, a NAT showed another port, a challenge made pjsua learn
// its address anew, the network changed while a REGISTER was unanswered):
//
// - every REGISTER that binds a Contact removes exactly the Contact the
//   registrar last accepted from the account (the binding of the last
//   REGISTER it answered 2xx, as it was sent), by its URI only, when it binds
//   another one; whatever removals pjsip's registration client put in are
//   left out (they name Contacts pjsua made, not what was sent). A removal
//   never names the flow (+sip.instance, reg-id): a registrar that keeps a
//   binding per flow would remove the binding the same REGISTER makes.
// - an un-REGISTER (every Contact a removal) removes exactly that Contact,
//   flow included, so that the binding it ends is the account's.
// - before the registrar accepted any binding of the account, a removal
//   beside a binding is still sent by its URI only.
//
// The account is known by its address of record (To), its registrar (the
// request's URI) and its registration id, which is unique among the accounts
// alive at once (below), or, without one (UDP), by its Contact's user
// and parameters: never by its host and port, which are what moves. The last
// accepted Contact outlives pjsip's registration client, which pjsua makes
// anew after a failure.
//
// Where the registrar accepted the registration: the address its 2xx came
// from goes first among its name's addresses from then on (SuaResolver), so
// that a refresh, and above all the un-REGISTER of a deregistration or of the
// phone's end, reaches the live server first, not a silent one whose "down"
// mark lapsed.
//
// The instance (+sip.instance) is the installation's own: random, kept in
// the user's data directory, the same across restarts, one per engine, so
// that two machines of one host name, or two engines of one user in one
// service, never share a binding, and a restart replaces its own.
#pragma once

#include <pjsua-lib/pjsua.h>

#include <string>

// Registers the module with 'endpt' (after pjsua_init, before pjsua_start).
// Once per endpoint: a second call for the same endpoint does nothing, and
// after an endpoint is destroyed the next one takes the module anew (what it
// knew of listeners, connections and accepted Contacts is forgotten).
pj_status_t w4sua_reg_contact_register(pjsip_endpoint* endpt);

// Gives the account its registration id (reg-id, 1 or more, unique among the
// accounts alive at once). Over TCP and TLS pjsua's Contact names the
// instance and the registration id, and a registrar such as kamailio keys
// bindings by them: with pjsua's default every account had reg-id 1, and
// un-REGISTERing one account of a user took away another account's binding
// of the same user. *text holds its text and must outlive pjsua_acc_add(),
// which copies the configuration.
void w4sua_reg_contact_set_reg_id(pjsua_acc_config* config, unsigned id, std::string* text);

// Takes down a TCP or TLS listener's published host and port, for the
// Contact of messages over the connections it opens. Call it once the
// listener is made by pjsua_transport_create, after the module is
// registered (UDP transports are left out): a connection of a listener never
// added keeps its Contact as made. The copy outlives the listener, whose
// connections may still send once it is closed.
void w4sua_reg_contact_add_listener(pjsua_transport_id id);

// Gives the account the installation's instance for 'engine' (a short word
// naming the engine, one file per engine): the one kept in 'directory' (the
// user's data directory, which the caller makes), or a new random one that is
// kept there. *text holds its text and must outlive pjsua_acc_add(),
// which copies the configuration. False when it cannot be kept there (the
// directory cannot be read nor written, or is not this user's alone): the
// account then has a random one of this process's, never pjsua's own, which
// is made of the host name.
bool w4sua_reg_contact_set_instance(pjsua_acc_config* config, const std::string& directory,
                                    const std::string& engine, std::string* text);

// The installation's instance for 'engine' kept in 'directory' ("<urn:uuid:
// ...>"), made and kept when missing or unreadable; "" when it cannot be kept
// (no such directory, not writable, not this user's alone). The file is read
// only when it is a plain file of this user's alone.
std::string w4sua_reg_contact_instance(const std::string& directory, const std::string& engine);

// Takes +sip.instance and reg-id off every removal (a Contact with
// expires=0) of a REGISTER that also binds a Contact; true when it changed
// the message. (What the module does to a REGISTER of an account whose
// registrar accepted no binding yet.)
bool w4sua_reg_contact_strip_removals(pjsip_msg* msg);

// What the module does to a REGISTER's removals as it leaves, given the
// Contact the registrar last accepted from the account ("" when none, or no
// account is known): the removals are left out, and the accepted Contact is
// removed by its URI when the REGISTER binds another one, or with its flow
// when the REGISTER removes all; new headers come from 'pool'. True when it
// changed the message.
bool w4sua_reg_contact_rewrite_removals(pj_pool_t* pool, pjsip_msg* msg, const std::string& accepted);
