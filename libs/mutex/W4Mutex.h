#pragma once

#include <memory>
#include <mutex>

namespace W4 {

// A shared handle to a recursive mutex: copies share the mutex, which lives
// until the last copy is gone. Every default-constructed handle has its own.
class MutexPtr {
public:
    MutexPtr();
    std::recursive_mutex* get() const { return m_mutex.get(); }

private:
    friend class Lock;
    std::shared_ptr<std::recursive_mutex> m_mutex;
};

// A scoped lock that borrows a recursive mutex, or shares ownership of one
// through a MutexPtr. The mutex is unlocked before the handle is released, so
// a lock holding the last handle never destroys a locked mutex.
class Lock {
public:
    explicit Lock(std::recursive_mutex& mutex);
    explicit Lock(const MutexPtr& mutex);
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() = default;

private:
    // Declaration order matters: m_lock is destroyed (unlocked) first.
    std::shared_ptr<std::recursive_mutex> m_owner;
    std::unique_lock<std::recursive_mutex> m_lock;
};

} // namespace W4
