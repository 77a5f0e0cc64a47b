#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace W4 {

// text with bytes that are not printable shown as "." and ends of line as
// "\n", cut after max bytes with "..." added.
std::string printable(const std::string& text, size_t max);

// What a child writes on its standard error, taken in as it arrives: frames
// (a 4-byte length in host byte order, then 1 to MAX_NOTICE bytes), which
// are exit notices, and plain text between them. A length outside that range,
// or a frame holding a byte that no version holds (other than digits and
// "."), is no frame: its bytes are text, read again from its second byte,
// and a frame may follow the line they are on. Within a line of text a frame begins at a length of
// 1 to MAX_NOTICE_AFTER_TEXT, so that a notice written after text without an
// end of line is still found (on a little-endian host such a length is a
// byte of 1 to 255 and three zero bytes, which text hardly holds). Memory stays bounded whatever the child writes: a
// frame is held until it is complete, and of the text only the first
// MAX_TEXT bytes are kept.
class ChildErrorOutput {
public:
    static constexpr size_t MAX_NOTICE = 4095;
    static constexpr size_t MAX_TEXT = 2048;
    static constexpr size_t MAX_NOTICE_AFTER_TEXT = 255;

    // Takes the next bytes; answers the exit notices they complete, in order.
    std::vector<std::string> take(const char* data, size_t size);
    // The text kept so far (with the bytes of a frame not complete yet),
    // with bytes that are not printable shown as "."
    // and ends of line as "\n"; "..." marks text left out.
    std::string printableText() const;
    bool hasText() const;
    // Back to the state of a new child.
    void reset();

private:
    void takeByte(char byte, std::vector<std::string>& notices);
    void keepText(char byte);

    std::string m_frame;
    bool m_inText = false;
    // The last bytes of the current line of text, up to a length's size.
    std::string m_tail;
    std::string m_text;
    bool m_textCut = false;
};

} // namespace W4
