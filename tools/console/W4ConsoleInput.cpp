/*
 * Reads a descriptor in chunks and splits it into lines for next(), which loops: it first tries to
 * finish a line from bytes already read, then polls the input and the wake descriptor together and
 * appends the chunk read. A wake byte wins over pending input, and a failed poll or a read of zero
 * marks the input ended.
 */
#include "W4ConsoleInput.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace W4 {
namespace Tools {

ConsoleInput::ConsoleInput(int fd, int wakeFd, size_t limit) : m_fd(fd), m_wakeFd(wakeFd), m_limit(limit) {}

// Moves what was read into the current line, up to its line break; true
// when a line is complete. Bytes past the limit are counted, not kept.
bool ConsoleInput::takeLine() {
    const size_t end = m_unread.find('\n');
    const size_t take = end == std::string::npos ? m_unread.size() : end;
    // Example: with limit 4094, a 5000-byte line keeps 4095 bytes and counts 5000, so the caller
    // sees its length exceed the limit.
    const size_t room = m_limit + 1 > m_current.size() ? m_limit + 1 - m_current.size() : 0;
    m_current.append(m_unread, 0, std::min(take, room));
    m_currentLength += take;
    m_unread.erase(0, end == std::string::npos ? take : end + 1);
    // Once input has ended, a last line without a line break is still answered before End.
    if (end == std::string::npos && !(m_ended && m_currentLength > 0))
        return false;
    m_line.swap(m_current);
    m_lineLength = m_currentLength;
    m_current.clear();
    m_currentLength = 0;
    return true;
}

ConsoleInput::Result ConsoleInput::next() {
    for (;;) {
        if (takeLine())
            return Result::Line;
        if (m_ended)
            return Result::End;
        pollfd waiting[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            m_ended = true;
            continue;
        }
        if (waiting[1].revents & POLLIN) {
            char bytes[16];
            ssize_t ignored = ::read(m_wakeFd, bytes, sizeof bytes);
            (void)ignored;
            return Result::Woken;
        }
        if (!waiting[0].revents)
            continue;
        char chunk[65536];
        const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            m_ended = true;
            continue;
        }
        m_unread.append(chunk, static_cast<size_t>(n));
    }
}

} // namespace Tools
} // namespace W4
