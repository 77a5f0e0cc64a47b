#pragma once

#include <functional>

#include "W4BaseEventLoop.h"

namespace W4 {

// Runs work on the main event loop and waits for its result; the loop's
// failure is raised again on the calling thread.
template <typename R>
R syncWork(const std::function<R()>& work) {
    auto loop = Util::Singleton<MainEventLoop>::shared();
    return MainEventLoop::__sync_helper_0<true, R>().invoke(loop->context(), work);
}

// Queues work on the main event loop and returns at once.
inline void asyncWork(const std::function<void()>& work) {
    Util::Singleton<MainEventLoop>::shared()->asyncWork(work);
}

} // namespace W4
