#include "W4CodecName.h"

#include <cstdio>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

namespace W4 {

namespace {

std::vector<std::string> parts(const std::string& text) {
    std::vector<std::string> result(1);
    for (const char c : text) {
        if (c == '/')
            result.emplace_back();
        else
            result.back() += c;
    }
    return result;
}

std::string hexByte(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

// Why the text cannot be a codec's name at all, or "".
std::string wrongForm(const std::string& name) {
    if (name.size() > MaxCodecNameLength)
        return "the codec name is " + std::to_string(name.size()) + " characters long; a codec's name has at most " +
               std::to_string(MaxCodecNameLength);
    for (const char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return "the codec name holds a control character (" + hexByte(byte) + ")";
        if (byte > 0x7F)
            return "the codec name holds a byte that is not ASCII (" + hexByte(byte) + ")";
        if (byte == ' ')
            return "the codec name holds a space";
    }
    return std::string();
}

// The listed codec's encoding name, clock rate and channel count, as text:
// from its listed name where that has all three (pjsip's ids), else from
// its record.
std::vector<std::string> fullId(const Engine::CodecInfo& codec) {
    std::vector<std::string> id = parts(codec.codec);
    if (id.size() == 3)
        return id;
    return {id.front(), std::to_string(codec.clockRate), std::to_string(codec.channelCount)};
}

// Whether the name given, in parts split at "/", each one non-empty, names
// the codec: its encoding name, then as many of its clock rate and channel
// count as are given.
bool names(const std::vector<std::string>& given, const Engine::CodecInfo& codec) {
    const std::vector<std::string> id = fullId(codec);
    if (given.size() > id.size() || !boost::iequals(given[0], id[0]))
        return false;
    for (std::size_t i = 1; i < given.size(); ++i)
        if (given[i] != id[i])
            return false;
    return true;
}

std::string listOf(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
}

// The first part after the given ones in which the codecs' ids differ.
std::string missingPart(std::size_t given, const std::vector<std::vector<std::string>>& ids) {
    for (std::size_t part = given; part < 3; ++part)
        for (const std::vector<std::string>& id : ids)
            if (id[part] != ids.front()[part])
                return part == 1 ? "clock rate" : "channel count";
    return given == 1 ? "clock rate" : "channel count";
}

} // namespace

Result<std::string> listedCodecName(const Engine::Codecs& codecs, const std::string& name) {
    if (name.empty())
        return Status(Status::CodecNameNotSpecified, "the codec name is empty");
    const std::string wrong = wrongForm(name);
    if (!wrong.empty())
        return Status(Status::UnableToSetCodecPriority, wrong);
    const std::vector<std::string> given = parts(name);
    std::vector<std::string> found;
    std::vector<std::vector<std::string>> foundIds;
    std::vector<std::string> all;
    bool whole = given.size() <= 3;
    for (const std::string& part : given)
        whole = whole && !part.empty();
    for (const Engine::CodecInfo& codec : codecs) {
        all.push_back(codec.codec);
        if (whole && names(given, codec)) {
            found.push_back(codec.codec);
            foundIds.push_back(fullId(codec));
        }
    }
    if (found.size() == 1)
        return found.front();
    if (found.empty())
        return Status(Status::UnableToSetCodecPriority,
                      "\"" + name + "\" names no codec; the codecs are " + listOf(all) +
                          " (a name is taken whole, alone or with its clock rate and channel count)");
    // The codecs it names differ in a part it leaves out: the first such.
    return Status(Status::UnableToSetCodecPriority, "\"" + name + "\" names more than one codec (" + listOf(found) +
                                                        "); give its " + missingPart(given.size(), foundIds));
}

} // namespace W4
