#pragma once

#include <boost/asio/io_context.hpp>

namespace W4 {

// The process's one I/O context. Made on the first get() and never
// destroyed, so handlers and timers still pending when the program ends
// never meet a destroyed context. Not locked: the first call comes before
// anything else could make one.
class ImmortalIOService {
public:
    static boost::asio::io_context& get();

    ImmortalIOService() = delete;
};

} // namespace W4
