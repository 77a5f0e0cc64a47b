#pragma once

#include <mutex>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace W4 {
namespace Util {

// The process-wide instance of T, made with T's default constructor on first
// use and kept until the process ends.
template <typename T>
class Singleton {
public:
    static boost::shared_ptr<T> shared() {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        static boost::shared_ptr<T> instance = boost::make_shared<T>();
        return instance;
    }

private:
    static std::recursive_mutex& mutex() {
        static std::recursive_mutex m;
        return m;
    }
};

// A process-wide instance made from constructor arguments by the first
// create(); later calls return the same instance and ignore their arguments.
template <typename T>
class InitableSingleton {
public:
    template <typename... Args>
    static boost::shared_ptr<T> create(Args&&... args) {
        std::lock_guard<std::mutex> lock(mutex());
        if (!m_instance)
            m_instance = boost::make_shared<T>(std::forward<Args>(args)...);
        return m_instance;
    }

    // A copy of the instance, safe to take on any thread while another
    // thread may be creating it; empty before create().
    static boost::shared_ptr<T> instance() {
        std::lock_guard<std::mutex> lock(mutex());
        return m_instance;
    }

    static boost::shared_ptr<T> m_instance;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
};

template <typename T>
boost::shared_ptr<T> InitableSingleton<T>::m_instance;

} // namespace Util
} // namespace W4
