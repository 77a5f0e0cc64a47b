/*
 * Checks the call options value: a fresh one carries only its direction, a copy takes over every
 * field including its duration callback and keeps them apart from the source, and the stream
 * operator prints the call. The tests read and set the public fields directly, so no call order is
 * needed.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "W4CallOptions.h"

namespace {

using W4::Options::Call;

TEST(CallOptionsTest, StartsWithDirectionOnly) {
    const Call options(Call::Direction::Outgoing);
    EXPECT_EQ(options.m_direction, Call::Direction::Outgoing);
    EXPECT_EQ(options.m_caller, "");
    EXPECT_EQ(options.m_callee, "");
    EXPECT_EQ(options.m_registrar_address, "");
    // m_duration is a callable tested for emptiness; one that was never assigned converts to
    // false.
    EXPECT_FALSE(options.m_duration);
}

TEST(CallOptionsTest, CopyHoldsItsOwnDurationFunction) {
    Call original(Call::Direction::Incoming);
    original.m_caller = "alice";
    original.m_callee = "bob";
    original.m_registrar_address = "10.0.0.1:5060";
    uint32_t seconds = 7;
    // The lambda captures seconds by value, so whatever holds this function returns 7 later on.
    original.m_duration = [seconds]() { return seconds; };

    const Call copy(original);
    // Changing the original's function and caller after copying shows the copy kept its own; a
    // shared function would return 99 here.
    original.m_duration = []() { return 99u; };
    original.m_caller = "mallory";

    EXPECT_EQ(copy.m_direction, Call::Direction::Incoming);
    EXPECT_EQ(copy.m_caller, "alice");
    EXPECT_EQ(copy.m_callee, "bob");
    EXPECT_EQ(copy.m_registrar_address, "10.0.0.1:5060");
    ASSERT_TRUE(copy.m_duration);
    EXPECT_EQ(copy.m_duration(), 7u);
}

TEST(CallOptionsTest, Printer) {
    struct Case {
        Call::Direction direction;
        const char* registrar;
        const char* text;
    };
    // The registrar is added as ", registrar=..." only when it is not empty; with an empty one the
    // text ends after "to=".
    const std::vector<Case> cases = {
        {Call::Direction::Outgoing, "", "outgoing, from=alice, to=bob"},
        {Call::Direction::Incoming, "", "incoming, from=alice, to=bob"},
        {Call::Direction::Incoming, "10.0.0.1:5060", "incoming, from=alice, to=bob, registrar=10.0.0.1:5060"},
    };
    for (const Case& c : cases) {
        Call options(c.direction);
        options.m_caller = "alice";
        options.m_callee = "bob";
        options.m_registrar_address = c.registrar;
        std::ostringstream stream;
        stream << options;
        EXPECT_EQ(stream.str(), c.text);
    }
}

} // namespace
