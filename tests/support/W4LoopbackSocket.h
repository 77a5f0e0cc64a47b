#pragma once

// A TCP socket bound to a free port on 127.0.0.1, for peers of the test's own
// (a listener, or a port that refuses: bound and never listening).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace W4Test {

// The socket (or -1), its port in port.
inline int boundLoopbackTcp(unsigned& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return fd;
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin_port);
    return fd;
}

} // namespace W4Test
