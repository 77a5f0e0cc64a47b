#pragma once

#include <string>

#include "W4Variant.h"

namespace W4 {
namespace Json {

// Writes the map as one JSON object without whitespace. Raises
// std::range_error "wstring_convert: from_bytes error" when a text or key is
// not valid UTF-8.
std::string encode(VariantMap map);

// Reads a JSON text into a map: numbers and strings arrive as texts, the words
// true/false/null (any letter case) as bool and the null marker, objects and
// arrays as nested maps (array elements share the key ""). Raises the
// parser's error (a std::runtime_error) on malformed text.
VariantMap decode(const std::string& text);

} // namespace Json
} // namespace W4
