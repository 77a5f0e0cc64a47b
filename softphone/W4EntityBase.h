#pragma once

#include <string>

#include <boost/enable_shared_from_this.hpp>

namespace W4 {

// The text that names a client context.
typedef std::string ContextId;

// Base of the entities (phones, accounts, calls, devices): they are owned by
// shared pointers and hand out shared references to themselves.
template <typename Entity>
class EntityBase : public boost::enable_shared_from_this<Entity> {};

} // namespace W4
