#pragma once

#include <cstddef>
#include <string>

namespace W4 {
namespace Tools {

// Reads the lines a person types (or a pipe carries) from a file descriptor,
// and wakes when a byte arrives on a second one (the console's Ctrl-C).
// A line keeps at most limit + 1 of its bytes, however long it is, while its
// full length is counted.
class ConsoleInput {
public:
    enum class Result { Line, End, Woken };

    ConsoleInput(int fd, int wakeFd, size_t limit);

    // The next line, without its line break; End once the input has ended
    // (a last line without a line break comes first), Woken when the wake
    // descriptor became readable (its bytes are consumed).
    Result next();

    const std::string& line() const { return m_line; }
    // The line's full length, also of the bytes not kept.
    size_t lineLength() const { return m_lineLength; }

private:
    bool takeLine();

    int m_fd;
    int m_wakeFd;
    size_t m_limit;
    // Read, not yet split into lines.
    std::string m_unread;
    // The line being read: its first bytes, and its length so far.
    std::string m_current;
    size_t m_currentLength = 0;
    bool m_ended = false;
    std::string m_line;
    size_t m_lineLength = 0;
};

} // namespace Tools
} // namespace W4
