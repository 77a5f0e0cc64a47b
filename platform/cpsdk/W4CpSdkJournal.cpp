/*
 * Builds journal entries as single-line JSON objects and appends them to the file that
 * W4_CPSDK_JOURNAL names. A JournalLine collects fields as finished "key":value texts: each typed
 * setter renders its value and passes it through raw(). str() wraps the fields with the call name,
 * and write() appends the result. jsonText quotes every key, call name and text value.
 */
#include "W4CpSdkJournal.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace W4 {
namespace CpSdk {

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

JournalLine::JournalLine(const std::string& call) : m_call(call) {}

JournalLine& JournalLine::text(const std::string& key, const std::string& value) {
    return raw(key, jsonText(value));
}

JournalLine& JournalLine::number(const std::string& key, std::int64_t value) {
    return raw(key, std::to_string(value));
}

JournalLine& JournalLine::flag(const std::string& key, bool value) {
    return raw(key, value ? "true" : "false");
}

JournalLine& JournalLine::real(const std::string& key, double value) {
    std::ostringstream out;
    out << value;
    return raw(key, out.str());
}

// Only the key is escaped; the value goes in as given. Fields keep their insertion order, and a
// repeated key is kept twice.
JournalLine& JournalLine::raw(const std::string& key, const std::string& json) {
    m_fields.push_back(jsonText(key) + ":" + json);
    return *this;
}

std::string JournalLine::str() const {
    std::string line = "{\"call\":" + jsonText(m_call) + ",\"args\":{";
    for (size_t i = 0; i < m_fields.size(); ++i)
        line += (i ? "," : "") + m_fields[i];
    return line + "}}";
}

void JournalLine::write() const {
    const char* path = std::getenv("W4_CPSDK_JOURNAL");
    // The variable is read on every call, so an unset or empty value makes each write do nothing.
    if (!path || !*path)
        return;
    // One mutex for all lines in the process keeps concurrent lines from interleaving in the file,
    // which is reopened for each append.
    static std::mutex mutex;
    const std::string line = str() + "\n";
    std::lock_guard<std::mutex> lock(mutex);
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << line;
}

} // namespace CpSdk
} // namespace W4
