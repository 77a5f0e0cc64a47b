/*
 * Keeps one shared pair of tone generators per call id in a map under a single mutex, with
 * counters of how often each call's pair was dropped and how often all pairs were. attach and
 * attachUnlessDroppedSince both go through insert, which builds a missing pair outside the lock
 * and then checks again. The mark-checking path returns nothing when a detach or clear came after
 * the caller's mark. detach and clear move the table's references into locals, so a last
 * reference, and with it the generators, goes only after the lock is released.
 */
#include "W4PJSIPToneGeneratorTable.h"

namespace W4 {

PJSIPToneGeneratorTable::Pair PJSIPToneGeneratorTable::attach(int callId)
{
    return insert(callId, nullptr);
}

PJSIPToneGeneratorTable::Mark PJSIPToneGeneratorTable::mark(int callId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return markLocked(callId);
}

PJSIPToneGeneratorTable::Pair PJSIPToneGeneratorTable::attachUnlessDroppedSince(int callId, const Mark& since)
{
    return insert(callId, &since);
}

PJSIPToneGeneratorTable::Mark PJSIPToneGeneratorTable::markLocked(int callId) const
{
    // A call never dropped keeps call at 0, so a mark taken before any drop compares equal until
    // detach or clear runs.
    Mark mark;
    auto found = m_drops.find(callId);
    if (found != m_drops.end())
        mark.call = found->second;
    mark.all = m_clears;
    return mark;
}

PJSIPToneGeneratorTable::Pair PJSIPToneGeneratorTable::insert(int callId, const Mark* since)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checking before building spares the pjsua work for a call already dropped.
        if (since && !(markLocked(callId) == *since))
            return Pair();
        auto found = m_pairs.find(callId);
        // An existing pair is returned as it is; attach never replaces one.
        if (found != m_pairs.end())
            return found->second;
    }
    // Built outside the lock: it takes pjsua's locks.
    auto pair = std::make_shared<PJSIPToneGeneratorPair>();
    std::unique_lock<std::mutex> lock(m_mutex);
    // The lock was released while the pair was built, and detach or clear may have run in between,
    // so the mark is compared again.
    if (since && !(markLocked(callId) == *since)) {
        // The call's pair was dropped while this one was built: the call
        // may be gone. This pair goes, outside the lock.
        lock.unlock();
        return Pair();
    }
    // emplace does not overwrite: if another thread inserted a pair for this id meanwhile, that
    // one is returned. The unused new pair goes when pair leaves scope, which is after the lock
    // (declared later) has been released.
    auto inserted = m_pairs.emplace(callId, pair);
    return inserted.first->second;
}

PJSIPToneGeneratorTable::Pair PJSIPToneGeneratorTable::find(int callId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_pairs.find(callId);
    return found == m_pairs.end() ? Pair() : found->second;
}

void PJSIPToneGeneratorTable::detach(int callId)
{
    Pair released;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The counter goes up even when the call has no pair yet. For example, a mark gives call
        // 0, detach(5) runs before the pair exists and makes it 1, and attachUnlessDroppedSince(5,
        // mark) then sees 1 ≠ 0 and keeps nothing.
        ++m_drops[callId];
        auto found = m_pairs.find(callId);
        if (found == m_pairs.end())
            return;
        released = std::move(found->second);
        m_pairs.erase(found);
    }
    // The generators, when this was the last reference, go here, outside
    // the table's lock.
}

void PJSIPToneGeneratorTable::clear()
{
    std::map<int, Pair> released;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // One increment makes every outstanding mark unequal at once, whatever its call.
        ++m_clears;
        released.swap(m_pairs);
    }
}

std::size_t PJSIPToneGeneratorTable::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pairs.size();
}

} // namespace W4
