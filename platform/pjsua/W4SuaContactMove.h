// Over TCP and TLS the registrar's answer to a REGISTER tells pjsua the
// address and port it saw the connection come from (the received and rport
// of its Via), and pjsua rewrites the account's Contact to them: behind a
// NAT, an address and port of the NAT's, not of this machine. When the
// registrar's name moves to another address, the next REGISTER leaves over a
// new connection (another port, another mapping) but still names the old
// connection's mapping, which a registrar that checks the Contact against
// the connection refuses (403), and the account is lost.
//
// So a REGISTER that binds a Contact naming what a registrar saw of another
// of this machine's connections names the connection it leaves over instead
// (that connection's own address and port, as pjsua names a connection the
// registrar has not answered over yet); the old Contact's removal is the
// flow removal's (W4SuaFlowRemoval), which runs after this module. The
// registrar's answer then shows the new connection's mapping, and pjsua
// registers it as it did the first one.
#pragma once

#include <pjsua-lib/pjsua.h>

// Registers the module with 'endpt' (after pjsua_init, before pjsua_start).
// Once per endpoint: a second call for the same endpoint does nothing, and
// after an endpoint is destroyed the next one takes the module anew.
pj_status_t w4sua_contact_move_register(pjsip_endpoint* endpt);

