// The SDK's test control: off unless W4_CPSDK_CONTROL_SOCKET names a path.
// The SDK then listens there on a local socket, readable and writable by its
// owner only, and serves processes of the same user only. One command per
// line, one reply line each ("ok ..." or "error ..."); the commands are those
// of the phone (W4CpSdkCore.cpp: silent, phone-error, log, devices) and of
// its back end (W4CpSdkLocalBackend.h).
#include "W4CpSdkCore.h"
#include "W4OwnerOnlySocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace W4 {
namespace CpSdk {

namespace {

std::string run(const std::string& line) {
    const auto core = currentCore();
    if (!core)
        return "error no phone";
    return core->control(line);
}

void serveClient(int fd) {
    std::string buffer;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        buffer.append(chunk, std::size_t(n));
        std::size_t eol;
        while ((eol = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, eol);
            buffer.erase(0, eol + 1);
            const std::string answer = run(line) + "\n";
            if (::write(fd, answer.data(), answer.size()) < 0) {
                ::close(fd);
                return;
            }
        }
    }
    ::close(fd);
}

void serve(int listener) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK)
                return;
            // Out of descriptors or memory: the waiting client stays in the
            // backlog; try again a little later instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        std::thread(serveClient, fd).detach();
    }
}

} // namespace

void startControlSocketIfConfigured() {
    static bool started = false;
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (started)
        return;
    started = true;
    const char* path = std::getenv("W4_CPSDK_CONTROL_SOCKET");
    if (!path || !*path)
        return;
    const int fd = listenOnOwnerOnlySocket(path);
    if (fd < 0)
        return;
    std::thread([fd] { serve(fd); }).detach();
}

} // namespace CpSdk
} // namespace W4
