#pragma once

#include <functional>
#include <unordered_map>

#include <boost/enable_shared_from_this.hpp>

#include "W4Engine.h"
#include "W4PhoneAPI.h"

namespace W4 {

// The phones of one engine environment by client context id; a phone is
// made on first request and never removed.
class PhoneManager : public boost::enable_shared_from_this<PhoneManager> {
public:
    explicit PhoneManager(Engine::Type engineType);

    API::PhonePtr phone(const ContextId& contextId);
    void foreach(std::function<void(API::PhonePtr)> function) const;

private:
    std::unordered_map<ContextId, API::PhonePtr> m_phones;
    Engine::Type m_engineType;
};

} // namespace W4
