/*
 * Checks W4::LogLayout, the service's own log layout, against log4cplus's PatternLayout. With the
 * service's full pattern it must format each of a set of events byte for byte like the reference,
 * in three time zones. With any other pattern it must give the pattern layout's text. Events are
 * built from Record rows by eventOf, with fixed thread fields, so only the logger, level, message,
 * location and time vary.
 */
#include "W4LogLayout.h"
#include "W4Logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <log4cplus/spi/loggingevent.h>

namespace {

// Returns the text the layout appends for one event.
std::string format(log4cplus::Layout& layout, const log4cplus::spi::InternalLoggingEvent& event) {
    std::ostringstream out;
    layout.formatAndAppend(out, event);
    return out.str();
}

// micros is the event time in microseconds since the epoch.
struct Record {
    std::string logger;
    log4cplus::LogLevel level;
    std::string message;
    std::string file;
    int line;
    std::string function;
    long long micros;
};

log4cplus::spi::InternalLoggingEvent eventOf(const Record& r, long long micros) {
    // The third argument is an empty diagnostic context, and the two numeric strings fill the
    // thread fields identically for every event.
    return log4cplus::spi::InternalLoggingEvent(
        r.logger, r.level, "", log4cplus::MappedDiagnosticContextMap(), r.message, "140223567951552", "8096",
        log4cplus::helpers::Time(log4cplus::helpers::Duration(micros)), r.file, r.line, r.function);
}

} // namespace

// The service's layout writes what log4cplus's pattern layout writes for the
// same pattern, record for record; its times are UTC whatever the time zone.
TEST(LogLayout, WritesThePatternLayoutsTextByteForByte) {
    // The service's full pattern is the basic layout, then the location lines, then a newline.
    const std::string pattern = W4::Logger::BASIC_LAYOUT + W4::Logger::LOCATION_LAYOUT + "\n";
    ASSERT_EQ(pattern, W4::LogLayout::Pattern);
    std::unique_ptr<log4cplus::Layout> service(W4::Logger::loggerLayout());
    // The logger's factory must return the service's layout and not a plain pattern layout.
    ASSERT_NE(nullptr, dynamic_cast<W4::LogLayout*>(service.get()));
    log4cplus::PatternLayout reference(pattern);

    const long long now = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // The rows cover every named level, empty and multi-line messages, non-ASCII and very long
    // messages, and pattern characters inside a message. They also cover times at the epoch,
    // across a year's end and on a leap day, plus cases the layout leaves to the pattern layout.
    const Record records[] = {
        {"global", log4cplus::TRACE_LOG_LEVEL, "[this = 0x7f88] -> (m_verb = 1)", "/src/a.cpp", 12, "void f()", now},
        {"global", log4cplus::DEBUG_LOG_LEVEL, "Received new request: {}", "b.cpp", 0, "int g(int)", 0},
        {"PJSIP", log4cplus::INFO_LOG_LEVEL, "", "c.cpp", 99999, "h", 1000000},
        {"CP", log4cplus::WARN_LOG_LEVEL, "two\nlines \xc3\xa9", "d.cpp", 7, "k", 999999},
        {"global", log4cplus::ERROR_LOG_LEVEL, std::string(3000, 'x'), "e.cpp", 1, "m", 1700000000123456LL},
        {"global", log4cplus::FATAL_LOG_LEVEL, "%d %Q %%", "f.cpp", 2, "n", 1700000000000001LL},
        // The last microsecond of a year, a leap day, microseconds that need
        // padding.
        {"global", log4cplus::TRACE_LOG_LEVEL, "m", "g.cpp", 3, "p", 1704067199999999LL},
        {"global", log4cplus::TRACE_LOG_LEVEL, "m", "g.cpp", 3, "p", 1709164800000010LL},
        {"global", log4cplus::TRACE_LOG_LEVEL, "m", "g.cpp", 3, "p", 1709164800010000LL},
        // Left to the pattern layout: an unnamed level, no location.
        {"global", 15000, "custom level", "h.cpp", 4, "q", now},
        {"global", log4cplus::WARN_LOG_LEVEL, "no file", "", 0, "r", now},
        {"global", log4cplus::WARN_LOG_LEVEL, "no function", "i.cpp", 5, "", now},
    };
    // The time zone is saved so it can be restored, or unset again, after the loop.
    const char* const saved = std::getenv("TZ");
    const std::string savedZone = saved ? saved : "";
    // The zones are UTC, a zone with daylight-saving rules, and one offset by a non-whole hour.
    for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "NPT-5:45"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        for (const Record& r : records) {
            SCOPED_TRACE(std::string(zone) + ": " + r.message.substr(0, 40));
            const auto event = eventOf(r, r.micros);
            EXPECT_EQ(format(reference, event), format(*service, event));
            // Again within the same second, and in the second before.
            const auto before = eventOf(r, r.micros - 1000000);
            EXPECT_EQ(format(reference, before), format(*service, before));
            // Rounds down to the start of the event's second, then adds 500 µs: 1700000000123456
            // becomes 1700000000000500.
            const auto later = eventOf(r, r.micros - r.micros % 1000000 + 500);
            EXPECT_EQ(format(reference, later), format(*service, later));
        }
    }
    // Restores TZ exactly: the saved value if there was one, otherwise no TZ at all.
    if (saved)
        ::setenv("TZ", savedZone.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(LogLayout, AnotherPatternIsThePatternLayouts) {
    // Any pattern other than the service's own is formatted the way the pattern layout would
    // format it.
    W4::LogLayout layout("%p|%m%n");
    log4cplus::spi::InternalLoggingEvent event("global", log4cplus::INFO_LOG_LEVEL, "text", "a.cpp", 1, "f");
    EXPECT_EQ("INFO|text\n", format(layout, event));
}
