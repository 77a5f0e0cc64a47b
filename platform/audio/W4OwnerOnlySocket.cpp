#include "W4OwnerOnlySocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace W4 {

int listenOnOwnerOnlySocket(const char* path)
{
    sockaddr_un address{};
    if (!path || !*path || std::strlen(path) >= sizeof address.sun_path)
        return -1;
    struct stat st{};
    if (::lstat(path, &st) == 0) {
        // Replace only a stale socket of our own; never anything else.
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || ::unlink(path) != 0)
            return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ::fchmod(fd, 0600);
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    // No moment at which another user could connect: the entry is made 0600.
    const mode_t previous = ::umask(0077);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(previous);
    if (!bound || ::chmod(path, 0600) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace W4
