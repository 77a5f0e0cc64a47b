#include "W4Json.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "W4BaseAPI.h"

namespace W4 {
namespace Json {
namespace {

const char* const kFromBytesError = "wstring_convert: from_bytes error";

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

// Strict UTF-8 decoding of one sequence of bytes into code points: complete
// sequences only, no overlong forms, no surrogates, nothing above U+10FFFF.
std::vector<char32_t> decodeUtf8(const std::string& bytes) {
    std::vector<char32_t> codePoints;
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = bytes[i];
        size_t length = 0;
        char32_t codePoint = 0;
        char32_t minimum = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2; codePoint = lead & 0x1F; minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3; codePoint = lead & 0x0F; minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4; codePoint = lead & 0x07; minimum = 0x10000;
        } else {
            throw std::range_error(kFromBytesError);
        }
        if (i + length > bytes.size())
            throw std::range_error(kFromBytesError);
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = bytes[i + k];
            if ((next & 0xC0) != 0x80)
                throw std::range_error(kFromBytesError);
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        if (codePoint < minimum || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            throw std::range_error(kFromBytesError);
        codePoints.push_back(codePoint);
        i += length;
    }
    return codePoints;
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

VariantMap convert(const boost::property_tree::ptree& node) {
    VariantMap map;
    for (const auto& child : node) {
        const std::string& text = child.second.data();
        Variant value;
        if (text.empty())
            value = convert(child.second);
        else if (boost::iequals(text, "true"))
            value = true;
        else if (boost::iequals(text, "false"))
            value = false;
        else if (boost::iequals(text, "null"))
            value = boost::none;
        else
            value = text;
        map[child.first] = value;
    }
    return map;
}

} // namespace

std::string encode(VariantMap map) {
    return toJson(map);
}

VariantMap decode(const std::string& text) {
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return convert(tree);
}

} // namespace Json
} // namespace W4
