#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <pjsua-lib/pjsua.h>

#include "W4AccountOptions.h"

namespace W4 {

// The SIP transports of the pjsip engine's accounts, each with one owner:
// creates a transport of the account's protocol within its SIP port range,
// or hands out one it already holds, records which accounts use which
// transport and which calls of deleted accounts still need it, and closes a
// transport once neither holds it. An account made again takes back the
// transport kept for the calls of its former self (same type, same port), so
// the number of transports stays bounded by the accounts whatever happens
// during a call. Its operations run on the main event loop; transport
// reports from pjsip's threads never touch its map.
class PJSIPTransportManager {
public:
    // A pjsua transport id for the account, or -1: a transport kept for the
    // calls of a deleted account like this one, else a new one, else one
    // held that fits. When it gives -1 after trying to open ports, error
    // (if given) says which ports and why (w4sua_transport_error).
    int create(const Options::Account& options, std::string* error = nullptr);
    // The first held transport of the account's type whose port lies in its
    // window, or -1.
    int findFirst(const Options::Account& options) const;
    // Whether pjsua's table of transports has no room for another.
    static bool full();
    // Whether the transport closes once the account (-1: a registration kept
    // on its own) lets go of it: nothing else holds it.
    bool onlyHeldBy(int transportId, int accountId) const;
    void link(int transportId, int accountId);
    // The account is deleted: the transport is kept for its calls that
    // still go on (named by their SIP Call-ID) and for those of its calls
    // that ended but whose dialogs live on, and closed (without force) when
    // nothing holds it any more.
    pj_status_t release(int transportId, int accountId, const std::vector<std::string>& calls);
    // A registration kept on its own (W4SuaRegistrations.h) still sends
    // over the transport: it stays open, also once no account or call holds
    // it, until registrationEnded.
    void holdForRegistration(int transportId);
    // That registration was let go: the transport is closed (without force)
    // when nothing else holds it.
    void registrationEnded(int transportId);
    // A call of the account ended, but its dialog lives on until its last
    // transaction ends (a re-INVITE answered after the BYE is acknowledged
    // from it, over the listener the dialog names).
    void onCallDisconnected(int accountId, const std::string& call);
    // A call's dialog ended with its last transaction: a transport kept
    // only for it is closed.
    void onCallEnded(const std::string& call);
    // Closes a transport that nothing holds (without force); success and
    // nothing done for -1 or for a transport still in use.
    pj_status_t close(int transportId);
    // Forgets every transport: pjsua has been destroyed with them all.
    void clear();
    // The accounts linked to a transport, and the calls it is kept for (for
    // inspection).
    std::set<int> accounts(int transportId) const;
    std::set<std::string> calls(int transportId) const;

    // pjsip's report of a transport's state; pjsua frees the slot of a
    // closed transport itself, so this only logs.
    void onStateChanged(pjsip_transport* transport, pjsip_transport_state state,
                        const pjsip_transport_state_info* info);

private:
    struct Holders {
        std::set<int> accounts;
        std::set<std::string> calls;
        // Registrations kept on their own that send over it.
        unsigned registrations = 0;
        // The account the transport was made for (see ownerOf).
        std::string owner;
    };
    // A kept transport (no account holds it) that the account takes back,
    // or -1.
    int findKept(const Options::Account& options) const;
    bool fits(int transportId, const Options::Account& options) const;

    std::map<int, Holders> m_transports;
    // The calls that ended while their dialogs live on, with their
    // accounts.
    std::map<std::string, int> m_lingering;
};
pjsip_transport_type_e to_pjsip_transport(Options::Transport::Protocol protocol);

// pjsua's on_transport_state: marks the accounts whose TLS server failed
// certificate verification, then hands the report to the manager.
void onTransportStateChanged(pjsip_transport* transport, pjsip_transport_state state,
                             const pjsip_transport_state_info* info);

} // namespace W4
