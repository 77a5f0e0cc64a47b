#pragma once

#include <map>
#include <set>

#include <pjsua-lib/pjsua.h>

#include "W4AccountOptions.h"

namespace W4 {

// The SIP transports of the pjsip engine's accounts: creates a transport of
// the account's protocol within its SIP port range, or hands out one it
// already holds, records which accounts use which transport and closes a
// transport once no account uses it. Its operations run on the main event
// loop; transport reports from pjsip's threads never touch its map.
class PJSIPTransportManager {
public:
    // A pjsua transport id for the account, or -1.
    int create(const Options::Account& options);
    // The first held transport of the account's type whose port lies in its
    // window, or -1.
    int findFirst(const Options::Account& options) const;
    void link(int transportId, int accountId);
    void unlink(int transportId, int accountId);
    // Closes a transport that no account uses (without force); success and
    // nothing done for -1 or for a transport still in use.
    pj_status_t close(int transportId);
    // Forgets every link: pjsua has been destroyed with all its transports.
    void clear();
    // The accounts linked to a transport (for inspection).
    std::set<int> accounts(int transportId) const;

    // pjsip's report of a transport's state; pjsua frees the slot of a
    // closed transport itself, so this only logs.
    void onStateChanged(pjsip_transport* transport, pjsip_transport_state state,
                        const pjsip_transport_state_info* info);

private:
    std::map<int, std::set<int>> m_transports;
};

pjsip_transport_type_e to_pjsip_transport(Options::Transport::Protocol protocol);

// pjsua's on_transport_state: marks the accounts whose TLS server failed
// certificate verification, then hands the report to the manager.
void onTransportStateChanged(pjsip_transport* transport, pjsip_transport_state state,
                             const pjsip_transport_state_info* info);

} // namespace W4
