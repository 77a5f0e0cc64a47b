// The SDK's journal: one JSON line per operation it receives, appended to the
// file that W4_CPSDK_JOURNAL names. Off when the variable is not set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace W4 {
namespace CpSdk {

// One journal line: {"call":"Interface.operation","args":{...}}.
class JournalLine {
public:
    explicit JournalLine(const std::string& call);

    JournalLine& text(const std::string& key, const std::string& value);
    JournalLine& number(const std::string& key, std::int64_t value);
    JournalLine& flag(const std::string& key, bool value);
    JournalLine& real(const std::string& key, double value);
    // A value that is already JSON.
    JournalLine& raw(const std::string& key, const std::string& json);

    std::string str() const;
    // Appends the line to the journal, when there is one.
    void write() const;

private:
    std::string m_call;
    std::vector<std::string> m_fields;
};

// A JSON string literal of the text.
std::string jsonText(const std::string& text);

} // namespace CpSdk
} // namespace W4
