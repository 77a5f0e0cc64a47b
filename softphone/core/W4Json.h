#pragma once

#include <string>

#include "W4Variant.h"

namespace W4 {
namespace Json {

// Writes the map as one JSON object without whitespace. Bytes of a text or
// key that are not UTF-8 are written as U+FFFD; it does not raise for them.
std::string encode(VariantMap map);

// The deepest nesting of objects and lists that decode() reads: a request's
// arguments sit three levels down, and no request's go deeper than one more.
constexpr unsigned MaxDepth = 32;

// Reads a JSON text into a map: numbers and strings arrive as texts (a string
// always stays text, "" and "true" included), the literals true/false/null as
// bool and the null marker, objects and arrays as nested maps (array elements
// share the key ""). Raises the parser's error (a std::runtime_error) on
// malformed text, on text that is not UTF-8 ("invalid code sequence") and on
// objects and lists nested deeper than MaxDepth ("nesting too deep").
VariantMap decode(const std::string& text);

} // namespace Json
} // namespace W4
