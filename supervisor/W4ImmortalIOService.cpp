/*
 * Creates the process's shared I/O context on first use and never deletes it.
 */
#include "W4ImmortalIOService.h"

namespace W4 {

namespace {
boost::asio::io_context* g_ioContext = nullptr;
}

boost::asio::io_context& ImmortalIOService::get() {
    if (!g_ioContext)
        g_ioContext = new boost::asio::io_context();
    return *g_ioContext;
}

} // namespace W4
