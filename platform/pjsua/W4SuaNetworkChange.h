// What both engines do when the network changed and can reach the
// registrars again: the registrars' and proxies' names are looked up afresh
// (they may have other addresses now, and an address that was down may be
// reachable), then pjsua registers every account again (over a new
// connection for TCP and TLS, whose Contact names that connection) and
// moves the calls with re-INVITEs. The listeners stay as they are.
#pragma once

// Call on pjsua's own thread (the one that runs its events), with no lock
// of ours held.
void w4sua_network_change_handle();
