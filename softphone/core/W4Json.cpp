#include "W4Json.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "W4BaseAPI.h"

namespace W4 {
namespace Json {
namespace {

std::string escapeAsciiSymbol(unsigned char byte) {
    switch (byte) {
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0A: return "\\n";
    case 0x0B: return "\\u000b";
    case 0x0C: return "\\f";
    case 0x0D: return "\\r";
    case '"': return "\\\"";
    case '/': return "\\/";
    case '\\': return "\\\\";
    default: break;
    }
    if (byte < 0x20 || byte == 0x7F)
        return "<" + std::to_string(byte) + ">";
    return std::string(1, static_cast<char>(byte));
}

// The code point of the well-formed UTF-8 sequence at bytes[at], and its
// length in bytes: complete sequences only, no overlong forms, no surrogates,
// nothing above U+10FFFF. A length of 0 when the bytes there are not one.
size_t decodeUtf8At(const std::string& bytes, size_t at, char32_t& codePoint) {
    const unsigned char lead = bytes[at];
    size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2; codePoint = lead & 0x1F; minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3; codePoint = lead & 0x0F; minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4; codePoint = lead & 0x07; minimum = 0x10000;
    } else {
        return 0;
    }
    if (at + length > bytes.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = bytes[at + k];
        if ((next & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

// The code points of a run of non-ASCII bytes. Text from peers and devices
// is not always UTF-8: each byte that does not begin a well-formed sequence
// becomes U+FFFD, so the client still gets the rest of the text.
std::vector<char32_t> decodeUtf8(const std::string& bytes) {
    std::vector<char32_t> codePoints;
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t codePoint = 0;
        const size_t length = decodeUtf8At(bytes, i, codePoint);
        if (length == 0) {
            codePoints.push_back(0xFFFD);
            ++i;
        } else {
            codePoints.push_back(codePoint);
            i += length;
        }
    }
    return codePoints;
}

// Raises the parser's error for the first byte of text that does not begin
// a well-formed UTF-8 sequence.
void checkUtf8(const std::string& text) {
    unsigned long line = 1;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\n')
            ++line;
        char32_t codePoint = 0;
        const size_t length = decodeUtf8At(text, i, codePoint);
        if (length == 0)
            throw boost::property_tree::json_parser::json_parser_error("invalid code sequence", "", line);
        i += length;
    }
}

// Raises the parser's error ("nesting too deep") for text whose objects and
// lists nest deeper than MaxDepth, before the parser, which descends one call
// per level, reads it: a frame of brackets alone would otherwise take the
// reading thread's stack far past what any request needs.
void checkDepth(const std::string& text) {
    unsigned long line = 1;
    unsigned depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (c == '\n')
            ++line;
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > MaxDepth)
                throw boost::property_tree::json_parser::json_parser_error("nesting too deep", "", line);
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
}

std::string escapeUnit(unsigned unit) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
    return buffer;
}

std::string escapeUtf8Symbol(const std::string& bytes) {
    std::string out;
    for (char32_t codePoint : decodeUtf8(bytes)) {
        if (codePoint > 0xFFFF) {
            codePoint -= 0x10000;
            out += escapeUnit(0xD800 + (codePoint >> 10));
            out += escapeUnit(0xDC00 + (codePoint & 0x3FF));
        } else {
            out += escapeUnit(codePoint);
        }
    }
    return out;
}

std::string escapeJsonString(const std::string& text) {
    std::string out;
    std::string pending;
    const auto flush = [&] {
        if (!pending.empty()) {
            out += escapeUtf8Symbol(pending);
            pending.clear();
        }
    };
    for (char c : text) {
        const unsigned char byte = c;
        if (byte < 0x80) {
            flush();
            out += escapeAsciiSymbol(byte);
        } else if (byte >= 0xC0) {
            flush();
            pending += c;
        } else {
            pending += c;
        }
    }
    flush();
    return out;
}

template <typename T>
std::string toJson(const T& value);

template <>
std::string toJson(const std::string& value) {
    return "\"" + escapeJsonString(value) + "\"";
}

template <>
std::string toJson(const bool& value) {
    return value ? "true" : "false";
}

template <>
std::string toJson(const unsigned int& value) {
    return std::to_string(value);
}

template <>
std::string toJson(const unsigned long long& value) {
    return std::to_string(value);
}

template <>
std::string toJson(const boost::none_t&) {
    return "null";
}

template <>
std::string toJson(const BaseAPIPtr& value) {
    return value ? toJson(value->id()) : "null";
}

template <>
std::string toJson(const VariantMap& value);

template <>
std::string toJson(const VariantList& value);

template <>
std::string toJson(const JsError& value) {
    return value ? toJson(*value) : "null";
}

template <typename T>
bool writeIf(const Variant& value, std::string& out) {
    if (const T* held = boost::any_cast<T>(&value.any())) {
        out = toJson(*held);
        return true;
    }
    return false;
}

template <>
std::string toJson(const Variant& value) {
    std::string out = "null";
    writeIf<std::string>(value, out) || writeIf<VariantMap>(value, out) ||
        writeIf<VariantList>(value, out) || writeIf<bool>(value, out) ||
        writeIf<unsigned int>(value, out) || writeIf<unsigned long long>(value, out) ||
        writeIf<BaseAPIPtr>(value, out) || writeIf<JsError>(value, out) ||
        writeIf<boost::none_t>(value, out);
    return out;
}

template <>
std::string toJson(const VariantMap& value) {
    std::string out = "{";
    for (const auto& entry : value) {
        if (out.size() > 1)
            out += ",";
        out += toJson(entry.first) + ":" + toJson(entry.second);
    }
    return out + "}";
}

template <>
std::string toJson(const VariantList& value) {
    std::string out = "[";
    for (const auto& element : value) {
        if (out.size() > 1)
            out += ",";
        out += toJson(element);
    }
    return out + "]";
}

// The parsed tree's leaves carry their kind in a first character, so that a
// JSON string always arrives as text, whatever it says, and only the literals
// become typed values.
const char StringMark = 's';
const char NumberMark = 'n';
const char LiteralMark = 'l';

class TypedCallbacks : public boost::property_tree::json_parser::detail::standard_callbacks<
                           boost::property_tree::ptree> {
    typedef boost::property_tree::json_parser::detail::standard_callbacks<boost::property_tree::ptree> Base;

public:
    void on_null() {
        Base::on_null();
        mark(LiteralMark);
    }
    void on_boolean(bool value) {
        Base::on_boolean(value);
        mark(LiteralMark);
    }
    template <typename Range>
    void on_number(Range codeUnits) {
        Base::on_number(codeUnits);
        mark(NumberMark);
    }
    void on_begin_number() {
        Base::on_begin_number();
        mark(NumberMark);
    }
    void on_begin_string() {
        Base::on_begin_string();
        if (!is_key())
            mark(StringMark);
    }

private:
    void mark(char kind) {
        std::string& value = current_value();
        value.insert(value.begin(), kind);
    }
};

Variant leafValue(const std::string& marked) {
    const std::string text = marked.substr(1);
    if (marked[0] != LiteralMark)
        return text;
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    return boost::none;
}

VariantMap convert(const boost::property_tree::ptree& node) {
    VariantMap map;
    for (const auto& child : node) {
        const std::string& marked = child.second.data();
        map[child.first] = marked.empty() ? Variant(convert(child.second)) : leafValue(marked);
    }
    return map;
}

} // namespace

std::string encode(VariantMap map) {
    return toJson(map);
}

VariantMap decode(const std::string& text) {
    checkUtf8(text);
    checkDepth(text);
    TypedCallbacks callbacks;
    boost::property_tree::json_parser::detail::utf8_utf8_encoding encoding;
    boost::property_tree::json_parser::detail::read_json_internal(text.begin(), text.end(), encoding, callbacks,
                                                                  std::string());
    return convert(callbacks.output());
}

} // namespace Json
} // namespace W4
