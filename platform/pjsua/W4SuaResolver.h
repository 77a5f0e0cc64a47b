// Resolution of SIP targets for both engines, installed on pjsip's
// endpoint as its external resolver.
//
// pjsua gets no DNS servers, so every host name is looked up through the
// system, for IPv4 addresses only, keeping up to 16 of them in the system's
// order. A failed lookup is tried again 500 ms later, 10 attempts in all,
// before the target is reported unresolvable (PJ_ERESOLVE). An IP address is
// taken as it is, answered at once on the caller's thread.
//
// Host names are looked up on the resolver's own threads, not on the thread
// that sends the request: a name that keeps failing must not hold up pjsip's
// worker thread (registration refreshes, retransmissions, other calls) for the
// five seconds of retries. Their answers are handed to pjsip on the thread
// that polls the endpoint's events, as pjsip's own DNS resolver hands its
// answers: a send completed on another thread could race the transaction's
// end there (an answer to the request handled meanwhile).
//
// The answers to one target (host, port and transport type) come in the
// order pjsip asked for them, one after the other, so the messages pjsip
// sends from them leave in the order it made them. A name's answer is kept
// for CacheMs: within it the name is answered at once, without a lookup,
// unless earlier requests to it still wait for theirs. A connection to one of
// its addresses that ends with an error, or forget(), drops the answer.
//
// An address that a connection could not reach (no answer to its connect,
// refused, no route), or that a request went past to the name's next address,
// comes after the name's other addresses for DownMs, so that every later
// message goes to a live address at once; forget() ends that too. An address
// a registrar accepted a registration from comes before the others
// (markAccepted).
//
// A transaction's message never leaves once the transaction has ended (timed
// out while its name was looked up, terminated, the endpoint stopping): its
// answer is handed over under the transaction's lock, and a message whose
// transaction ended is dropped instead, pjsip's send told it was cancelled.
// Every SweepMs the messages still waiting are looked at, and those whose
// transaction ended are dropped then, without waiting for their name's
// answer; a name nothing waits for any more is not looked up again.
#pragma once

#include <pjsip.h>
#include <pjsua-lib/pjsua.h>

#include <functional>
#include <string>
#include <vector>

namespace W4 {

class SuaResolver {
public:
    using Addresses = std::vector<pj_sockaddr>;
    // Fills the IPv4 addresses of a host name, at most MaxAddresses, in the
    // system's order; any status but PJ_SUCCESS (or no address) is a failed attempt.
    using Lookup = std::function<pj_status_t(const std::string& host, Addresses& addresses)>;

    static constexpr unsigned Attempts = 10;
    static constexpr unsigned RetryDelayMs = 500;
    static constexpr unsigned CacheMs = 30000;
    // How long an address a connection could not reach, or that a request
    // went past to the next one, comes after its name's other addresses.
    static constexpr unsigned DownMs = 60000;
    static constexpr unsigned MaxAddresses = PJSIP_MAX_RESOLVED_ADDRESSES;
    // Lookups that may run at the same time; a retry waits without a thread.
    static constexpr unsigned Threads = 4;
    // How long the endpoint's end waits for lookups under way; one still
    // waiting for its name server then is given up.
    static constexpr unsigned StopWaitMs = 300;
    // How often the messages waiting for a name are looked at for ended
    // transactions.
    static constexpr unsigned SweepMs = 500;

    // Becomes the endpoint's resolver until the endpoint is destroyed, and the
    // transport state callback that pjsua's own calls (it calls the one set
    // before it). Call it after pjsua_init and before the first transport or
    // account. Without a lookup the system's (systemLookup) is used. Fails
    // when a resolver is already installed on a live endpoint.
    static pj_status_t install(pjsip_endpoint* endpoint, Lookup lookup = Lookup());

    // The address a registrar's acceptance of a registration came from: it
    // comes first among its names' addresses (before those that were down)
    // until a connection to it fails, a request goes past it, or forget().
    // The Contact's module (W4SuaRegContact) tells it, so that an
    // un-REGISTER reaches the live server first, not one whose down mark
    // lapsed.
    static void markAccepted(const pj_sockaddr& address);

    // DownMs, or less as the environment's W4_TEST_DOWN_MS asks (tests).
    static unsigned downMs();

    // Drops every name's kept answer (the network changed): each name is
    // looked up again when next used, its addresses in the lookup's order
    // (none is down any more).
    static void forget();

    // Whether a message of the transaction waits for its name's lookup, so
    // that nothing of it has left. Exact while the caller holds the
    // transaction's group lock, under which a lookup's answer is handed over.
    static bool awaitsLookup(const pjsip_transaction* tsx);

    // The system's lookup: pj_getaddrinfo for IPv4 addresses.
    static pj_status_t systemLookup(const std::string& host, Addresses& addresses);

    // For tests: a function a lookup thread calls with its answer ready, just
    // before it hands it to the polling thread (null: none). Set it while no
    // resolver is installed.
    using BeforeDelivery = void (*)();
    static void setBeforeDelivery(BeforeDelivery hook);
};

} // namespace W4
