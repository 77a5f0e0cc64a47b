#include "W4ChildErrorOutput.h"

#include <cctype>
#include <cstring>

namespace W4 {

namespace {

const size_t LengthSize = 4;

// What an exit notice holds: a version's digits and dots.
bool isNoticeByte(char byte) {
    return (byte >= '0' && byte <= '9') || byte == '.';
}

uint32_t lengthOf(const std::string& bytes) {
    uint32_t length = 0;
    std::memcpy(&length, bytes.data(), LengthSize);
    return length;
}

} // namespace

std::string printable(const std::string& text, size_t max) {
    std::string result;
    for (size_t i = 0; i < text.size() && i < max; ++i) {
        const char byte = text[i];
        if (byte == '\n')
            result += "\\n";
        else
            result.push_back(std::isprint(static_cast<unsigned char>(byte)) ? byte : '.');
    }
    if (text.size() > max)
        result += "...";
    return result;
}

std::vector<std::string> ChildErrorOutput::take(const char* data, size_t size) {
    std::vector<std::string> notices;
    for (size_t i = 0; i < size; ++i)
        takeByte(data[i], notices);
    return notices;
}

void ChildErrorOutput::takeByte(char byte, std::vector<std::string>& notices) {
    if (m_inText) {
        m_tail.push_back(byte);
        if (m_tail.size() > LengthSize)
            m_tail.erase(0, 1);
        const uint32_t length = m_tail.size() == LengthSize ? lengthOf(m_tail) : 0;
        if (length >= 1 && length <= MAX_NOTICE_AFTER_TEXT) {
            // The length's first bytes were taken as text.
            if (!m_textCut && m_text.size() >= LengthSize - 1)
                m_text.resize(m_text.size() - (LengthSize - 1));
            m_frame = m_tail;
            m_tail.clear();
            m_inText = false;
            return;
        }
        keepText(byte);
        m_inText = byte != '\n';
        if (!m_inText)
            m_tail.clear();
        return;
    }
    m_frame.push_back(byte);
    if (m_frame.size() < LengthSize)
        return;
    const uint32_t length = lengthOf(m_frame);
    if (length == 0 || length > MAX_NOTICE || (m_frame.size() > LengthSize && !isNoticeByte(byte))) {
        // No frame (also one whose bytes cannot be a notice's, so that a
        // length that text happens to hold does not swallow the notice after
        // it): its first byte is text, the rest is read again, and a frame
        // may still begin after the line that it starts, or within it.
        const std::string rest = m_frame.substr(1);
        const char first = m_frame[0];
        m_frame.clear();
        keepText(first);
        m_inText = first != '\n';
        for (char next : rest)
            takeByte(next, notices);
        return;
    }
    if (m_frame.size() == LengthSize + length) {
        notices.push_back(m_frame.substr(LengthSize));
        m_frame.clear();
    }
}

void ChildErrorOutput::keepText(char byte) {
    if (m_text.size() < MAX_TEXT)
        m_text.push_back(byte);
    else
        m_textCut = true;
}

std::string ChildErrorOutput::printableText() const {
    // Bytes that wait for the rest of a frame when the child has ended (a
    // last line shorter than a length, "ok") are text as well.
    std::string text = m_text;
    bool cut = m_textCut;
    for (size_t i = 0; i < m_frame.size() && !cut; ++i) {
        if (text.size() < MAX_TEXT)
            text.push_back(m_frame[i]);
        else
            cut = true;
    }
    return printable(text, MAX_TEXT) + (cut ? "..." : "");
}

bool ChildErrorOutput::hasText() const {
    return !m_text.empty() || !m_frame.empty();
}

void ChildErrorOutput::reset() {
    m_frame.clear();
    m_tail.clear();
    m_inText = false;
    m_text.clear();
    m_textCut = false;
}

} // namespace W4
