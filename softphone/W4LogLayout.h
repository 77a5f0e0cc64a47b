#pragma once

#include <string>

#include <log4cplus/layout.h>

namespace W4 {

// A pattern layout that formats the service's own pattern (Pattern) straight
// into one text instead of through the pattern's chain of converters: every
// record of the service goes through it, most of them entry traces. The text
// is the pattern layout's own byte for byte. Another pattern, and a record the
// straight path does not cover (a level without a standard name, no source
// location), are left to the pattern layout itself.
class LogLayout : public log4cplus::PatternLayout {
public:
    // The pattern the straight path writes.
    static const char* const Pattern;

    explicit LogLayout(const std::string& pattern);
    void formatAndAppend(log4cplus::tostream& output, const log4cplus::spi::InternalLoggingEvent& event) override;

private:
    bool m_straight;
};

} // namespace W4
