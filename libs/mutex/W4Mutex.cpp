/*
 * Each MutexPtr makes its own mutex; a handle Lock shares it, then locks.
 */
#include "W4Mutex.h"

namespace W4 {

MutexPtr::MutexPtr() : m_mutex(std::make_shared<std::recursive_mutex>()) {}

Lock::Lock(std::recursive_mutex& mutex) : m_lock(mutex) {}

Lock::Lock(const MutexPtr& mutex) : m_owner(mutex.m_mutex), m_lock(*m_owner) {}

} // namespace W4
