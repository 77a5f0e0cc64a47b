#include "W4StopRequest.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace W4 {
namespace StopRequest {

namespace {

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGINT);
    return signals;
}

// Both ends of a pipe, made once; the read end turns readable on request.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
};

Pipe& stopPipe() {
    static Pipe pipe;
    return pipe;
}

} // namespace

void blockSignals() {
    const sigset_t signals = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Made now, before any thread can ask for it.
    stopPipe();
}

int waitForSignal(std::chrono::milliseconds timeout) {
    const sigset_t signals = stopSignals();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(seconds.count());
    wait.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - seconds).count());
    const int signal = ::sigtimedwait(&signals, nullptr, &wait);
    return signal > 0 ? signal : 0;
}

void request() {
    const int fd = stopPipe().write;
    if (fd < 0)
        return;
    const char byte = 1;
    // The pipe stays readable: one byte is enough, a full pipe changes nothing.
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

int descriptor() {
    return stopPipe().read;
}

} // namespace StopRequest
} // namespace W4
