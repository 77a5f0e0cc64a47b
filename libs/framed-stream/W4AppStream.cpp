/*
 * Adapts the framed stream ends to a POSIX descriptor: Base names and closes it, Out reads and In
 * writes with single calls retried on EINTR.
 */
#include "W4AppStream.h"

#include <cerrno>
#include <unistd.h>

namespace W4 {
namespace Sync {
namespace AppStream {

void Base::setFd(int fd) {
    m_fd = fd;
    m_name = "fd:" + std::to_string(fd);
}

void Base::close() {
    if (m_fd == -1)
        return;
    ::close(m_fd);
    // Resetting to -1 makes a second close() a no-op.
    setFd(-1);
}

int Out::readData(void* buffer, size_t size) {
    ssize_t n;
    do {
        n = ::read(fd(), buffer, size);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int In::writeData(const void* data, size_t size) {
    ssize_t n;
    do {
        n = ::write(fd(), data, size);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

} // namespace AppStream
} // namespace Sync
} // namespace W4
