// The tone-generator pairs of the confirmed calls, by call id.
//
// A call's pair is made and dropped on pjsua's thread when the call's state
// changes, while the engine's DTMF operation plays on the main event loop.
// Every user takes its own reference, so a digit sent while the call is torn
// down plays on a pair that is still whole; the pair goes when the last
// reference does.
#pragma once

#include "W4PJSIPToneGenerator.h"

#include <map>
#include <memory>
#include <mutex>

namespace W4 {

class PJSIPToneGeneratorTable {
public:
    using Pair = std::shared_ptr<PJSIPToneGeneratorPair>;

    // Makes the call's pair unless it has one already; returns it.
    Pair attach(int callId);
    // The call's pair, or none.
    Pair find(int callId) const;
    // Drops the table's reference to the call's pair.
    void detach(int callId);
    // Drops every pair, as when pjsua stops.
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<int, Pair> m_pairs;
};

} // namespace W4
