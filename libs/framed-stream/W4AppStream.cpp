#include "W4AppStream.h"

#include <cerrno>
#include <sys/uio.h>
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

int In::writeData(const void* first, size_t firstSize, const void* second, size_t secondSize) {
    iovec ranges[2] = {{const_cast<void*>(first), firstSize}, {const_cast<void*>(second), secondSize}};
    ssize_t n;
    do {
        n = ::writev(fd(), ranges, 2);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

} // namespace AppStream
} // namespace Sync
} // namespace W4
