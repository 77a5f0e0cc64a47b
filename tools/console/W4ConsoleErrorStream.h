#pragma once

#include <string>
#include <vector>

namespace W4 {
namespace Tools {

// Splits what the service writes on its standard error into frames (a 4-byte
// length in host byte order of at most 4095, then the text: the exit notice)
// and plain text lines (such as the debug marker's process id). A length over
// 4095 cannot start a frame, and printable text always reads as one, so such
// bytes are taken as text up to the end of the line.
class ConsoleErrorStream {
public:
    struct Item {
        bool isFrame;
        std::string text;
    };

    // Adds bytes read from the pipe; answers the frames and lines now complete.
    std::vector<Item> take(const std::string& bytes);
    // Whatever is left unfinished, once the pipe has ended.
    std::string rest();

private:
    std::string m_buffer;
};

} // namespace Tools
} // namespace W4
