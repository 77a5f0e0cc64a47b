#include "W4PJSIPToneGeneratorTable.h"

namespace W4 {

PJSIPToneGeneratorTable::Pair PJSIPToneGeneratorTable::attach(int callId)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_pairs.find(callId);
        if (found != m_pairs.end())
            return found->second;
    }
    // Built outside the lock: it takes pjsua's locks.
    auto pair = std::make_shared<PJSIPToneGeneratorPair>();
    std::lock_guard<std::mutex> lock(m_mutex);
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
        released.swap(m_pairs);
    }
}

std::size_t PJSIPToneGeneratorTable::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pairs.size();
}

} // namespace W4
