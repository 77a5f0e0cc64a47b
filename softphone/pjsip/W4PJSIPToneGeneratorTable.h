// The tone-generator pairs of the confirmed calls, by call id.
//
// A call's pair is made and dropped on pjsua's thread when the call's state
// changes, while the engine's DTMF operation plays on the main event loop.
// Every user takes its own reference, so a digit sent while the call is torn
// down plays on a pair that is still whole; the pair goes when the last
// reference does. A pair made off pjsua's thread is kept only when the call
// has not been dropped meanwhile (attachUnlessDroppedSince), so no pair
// outlives its call, whatever the order.
#pragma once

#include "W4PJSIPToneGenerator.h"

#include <map>
#include <memory>
#include <mutex>

namespace W4 {

class PJSIPToneGeneratorTable {
public:
    using Pair = std::shared_ptr<PJSIPToneGeneratorPair>;
    // How often the call's pair, and every pair, has been dropped so far.
    struct Mark {
        unsigned long call = 0;
        unsigned long all = 0;
        bool operator==(const Mark& other) const { return call == other.call && all == other.all; }
    };

    // Makes the call's pair unless it has one already; returns it.
    Pair attach(int callId);
    // The call's mark, taken before the call is seen alive.
    Mark mark(int callId) const;
    // As attach, unless the call's pair has been dropped (detach, clear)
    // since the mark was taken: the call may have ended meanwhile, and
    // then no pair is kept and none is returned.
    Pair attachUnlessDroppedSince(int callId, const Mark& since);
    // The call's pair, or none.
    Pair find(int callId) const;
    // Drops the table's reference to the call's pair.
    void detach(int callId);
    // Drops every pair, as when pjsua stops.
    void clear();
    std::size_t size() const;

private:
    Pair insert(int callId, const Mark* since);
    Mark markLocked(int callId) const;

    mutable std::mutex m_mutex;
    std::map<int, Pair> m_pairs;
    std::map<int, unsigned long> m_drops;
    unsigned long m_clears = 0;
};

} // namespace W4
