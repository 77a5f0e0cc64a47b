#include "W4LogMask.h"

#include <cstring>

namespace W4 {

const char* const LogMask::Masked = "***";

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Where the lower-case word starts in text at or after from, ignoring case;
// npos when nowhere.
size_t findWord(const std::string& text, const char* word, size_t from) {
    const size_t length = std::strlen(word);
    for (size_t at = from; at + length <= text.size(); ++at) {
        size_t i = 0;
        while (i < length && lower(text[at + i]) == word[i])
            ++i;
        if (i == length)
            return at;
    }
    return std::string::npos;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Past blanks and folded line ends (a line end followed by a blank).
size_t skipSpace(const std::string& text, size_t at) {
    for (;;) {
        while (at < text.size() && isBlank(text[at]))
            ++at;
        size_t next = at;
        if (next < text.size() && text[next] == '\r')
            ++next;
        if (next < text.size() && text[next] == '\n')
            ++next;
        if (next == at || next >= text.size() || !isBlank(text[next]))
            return at;
        at = next;
    }
}

// Replaces [begin, end) with the mask; where the text goes on after it.
size_t replace(std::string& text, size_t begin, size_t end, bool& changed) {
    if (end <= begin)
        return end;
    const size_t length = std::strlen(LogMask::Masked);
    text.replace(begin, end - begin, LogMask::Masked, length);
    changed = true;
    return begin + length;
}

// The end of an unquoted value: the first of the stop characters, a blank or
// a line end.
size_t valueEnd(const std::string& text, size_t at, const char* stops) {
    while (at < text.size() && !isBlank(text[at]) && text[at] != '\r' && text[at] != '\n' &&
           !std::strchr(stops, text[at]))
        ++at;
    return at;
}

bool maskSdesKeys(std::string& text) {
    bool changed = false;
    static const char* const Word = "inline:";
    for (size_t at = findWord(text, Word, 0); at != std::string::npos; at = findWord(text, Word, at)) {
        const size_t begin = at + std::strlen(Word);
        at = replace(text, begin, valueEnd(text, begin, "|;\"'"), changed);
    }
    return changed;
}

bool maskDigestResponses(std::string& text) {
    bool changed = false;
    static const char* const Word = "response";
    for (size_t at = findWord(text, Word, 0); at != std::string::npos; at = findWord(text, Word, at)) {
        at = skipSpace(text, at + std::strlen(Word));
        if (at >= text.size() || text[at] != '=')
            continue;
        at = skipSpace(text, at + 1);
        if (at < text.size() && text[at] == '"') {
            // A quoted string ends at the next unescaped quote, or with the
            // line when it never closes.
            size_t end = at + 1;
            while (end < text.size() && text[end] != '"' && text[end] != '\r' && text[end] != '\n')
                end += text[end] == '\\' && end + 1 < text.size() ? 2 : 1;
            at = replace(text, at + 1, end < text.size() ? end : text.size(), changed);
        } else {
            at = replace(text, at, valueEnd(text, at, ",;"), changed);
        }
    }
    return changed;
}

// pjmedia's trace of a started SRTP session: "TX: <suite> key=<key>".
bool maskSrtpTraceKeys(std::string& text) {
    bool changed = false;
    static const char* const Word = " key=";
    for (size_t at = findWord(text, Word, 0); at != std::string::npos; at = findWord(text, Word, at + 1)) {
        size_t suite = at;
        while (suite > 0 && !isBlank(text[suite - 1]) && text[suite - 1] != '\n')
            --suite;
        if (suite == at || suite < 4)
            continue;
        const std::string direction = text.substr(suite - 4, 4);
        if (direction != "TX: " && direction != "RX: ")
            continue;
        const size_t begin = at + std::strlen(Word);
        at = replace(text, begin, valueEnd(text, begin, ""), changed);
    }
    return changed;
}

} // namespace

bool LogMask::apply(std::string& text) {
    bool changed = maskSdesKeys(text);
    changed = maskDigestResponses(text) || changed;
    changed = maskSrtpTraceKeys(text) || changed;
    return changed;
}

std::string LogMask::masked(std::string text) {
    apply(text);
    return text;
}

} // namespace W4
