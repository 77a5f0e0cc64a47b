/*
 * Buffers bytes from the service's standard error across reads and cuts them into items: take()
 * appends each chunk and answers every frame and line now whole, leaving a partial one in the
 * buffer, and rest() hands over that remainder once the pipe has ended.
 */
#include "W4ConsoleErrorStream.h"

#include <cstdint>
#include <cstring>

namespace W4 {
namespace Tools {

namespace {

constexpr uint32_t MaxFrameLength = 4095;

} // namespace

std::vector<ConsoleErrorStream::Item> ConsoleErrorStream::take(const std::string& bytes) {
    m_buffer += bytes;
    std::vector<Item> items;
    for (;;) {
        if (m_buffer.size() < sizeof(uint32_t))
            break;
        uint32_t length;
        std::memcpy(&length, m_buffer.data(), sizeof length);
        // Text such as "1234" reads as a length far above 4095, so it falls to the line branch
        // below.
        if (length <= MaxFrameLength) {
            if (m_buffer.size() < sizeof length + length)
                break;
            items.push_back(Item{true, m_buffer.substr(sizeof length, length)});
            m_buffer.erase(0, sizeof length + length);
            continue;
        }
        const auto end = m_buffer.find('\n');
        if (end == std::string::npos)
            break;
        std::string line = m_buffer.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        items.push_back(Item{false, line});
        m_buffer.erase(0, end + 1);
    }
    return items;
}

std::string ConsoleErrorStream::rest() {
    std::string text;
    text.swap(m_buffer);
    return text;
}

} // namespace Tools
} // namespace W4
