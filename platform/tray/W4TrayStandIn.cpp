// Stays alive until standard input ends or fails, then exits with status 0.

#include <cerrno>

#include <unistd.h>

int main() {
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(0, buffer, sizeof buffer);
        if (count > 0)
            continue;
        if (count < 0 && errno == EINTR)
            continue;
        return 0;
    }
}
