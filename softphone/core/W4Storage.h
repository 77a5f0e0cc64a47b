#pragma once

#include <functional>
#include <map>
#include <vector>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/optional.hpp>

#include "W4Log.h"

namespace W4 {

// Owns a manager's entities by key and keeps a two-way index between each
// entity and its engine id. Traits supplies the types key, value, pointer,
// shared and identifier. The two containers are independent: store/remove
// touch only the elements, link/unlink only the index.
template <typename Traits>
class Storage {
public:
    typedef typename Traits::key Key;
    typedef typename Traits::value Value;
    typedef typename Traits::pointer Pointer;
    typedef typename Traits::shared Shared;
    typedef typename Traits::identifier Identifier;
    typedef std::function<bool(const Shared&)> Filter;

    struct entry {
        const Value* m_ptr;
        Identifier m_id;
    };
    struct tagPtr {};
    struct tagId {};
    typedef boost::multi_index_container<
        entry,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<tagPtr>,
                boost::multi_index::member<entry, const Value*, &entry::m_ptr>>,
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<tagId>,
                boost::multi_index::member<entry, Identifier, &entry::m_id>>>>
        bimap;

    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() { clear(); }

    void clear() {
        W4_TRACE_ENTRY();
        m_elements.clear();
        m_index.clear();
    }

    Shared find(const Key& key) const {
        W4_TRACE_ENTRY();
        const auto it = m_elements.find(key);
        return it == m_elements.end() ? Shared() : it->second;
    }

    Pointer find(const Identifier& id) const {
        W4_TRACE_ENTRY();
        const auto& byId = m_index.template get<tagId>();
        const auto it = byId.find(id);
        return it == byId.end() ? Pointer() : const_cast<Pointer>(it->m_ptr);
    }

    // Replaces the pointer of an existing entry, keeping its key object.
    void store(const Key& key, const Shared& element) {
        W4_TRACE_ENTRY();
        m_elements[key] = element;
    }

    void remove(const Key& key) {
        W4_TRACE_ENTRY();
        m_elements.erase(key);
    }

    boost::optional<Identifier> identifier(const Value& element) const {
        W4_TRACE_ENTRY();
        const auto& byPtr = m_index.template get<tagPtr>();
        const auto it = byPtr.find(&element);
        if (it == byPtr.end())
            return boost::none;
        return it->m_id;
    }

    // How many entities are linked to an id.
    size_t linkedCount() const { return m_index.size(); }

    // False, changing nothing, when either side is linked already.
    bool link(const Value& element, const Identifier& id) {
        W4_TRACE_ENTRY();
        return m_index.insert(entry{&element, id}).second;
    }

    bool unlink(const Value& element) {
        W4_TRACE_ENTRY();
        return m_index.template get<tagPtr>().erase(&element) > 0;
    }

    // The stored entities the filter accepts, in key order. The filter is
    // called once per entity and may link or unlink, but not store or remove.
    std::vector<Shared> elements(Filter filter) const {
        W4_TRACE_ENTRY();
        std::vector<Shared> result;
        result.reserve(m_elements.size());
        for (const auto& element : m_elements) {
            Shared candidate = element.second;
            if (filter(candidate))
                result.push_back(candidate);
        }
        return result;
    }

private:
    bimap m_index;
    std::map<Key, Shared> m_elements;
};

} // namespace W4
