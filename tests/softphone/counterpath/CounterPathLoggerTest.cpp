// The SDK's log sink and the media stack's filter, and the DTMF tone table.

#include "W4CounterPathEngine.h"
#include "W4CounterPathLogger.h"

#include <thread>

#include <gtest/gtest.h>

using namespace W4;
using namespace W4::CounterPath;

namespace {

// findFilter ignores blanks and tabs anywhere in the name, even inside it, but it still matches
// case, so "media_stack" and names of other subsystems get no filter.
TEST(CounterPathLogFilter, FindsTheMediaStackFilterWhateverTheBlanks) {
    EXPECT_TRUE(findFilter("MEDIA_STACK") != nullptr);
    EXPECT_TRUE(findFilter(" MEDIA_ STACK\t") != nullptr);
    EXPECT_FALSE(findFilter("SIP") != nullptr);
    EXPECT_FALSE(findFilter("media_stack") != nullptr);
}

// At DEBUG and INFO, mediaStackFilter returns exactly what isUselessMediaLine returns, and true
// means the line is dropped: "GetMicVolume()" is dropped while "SetMicVolume()" is written.
TEST(CounterPathLogFilter, DropsUselessMediaLinesAtInfoAndDebugOnly) {
    struct Case {
        std::string message;
        bool useless;
    };
    const std::vector<Case> cases = {
        {"GetMicVolume()", true},
        {"x GetSpeakerVolume y", true},
        {"GetStatus", true},
        {"playout output: level_volume()", true},
        {"GetVolumeControl", true},
        {"Get Volume", false},          // a blank ends the word
        {"SetMicVolume()", false},
        {"output:Volume", false},
        {"nothing to see", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.useless, isUselessMediaLine(c.message)) << c.message;
        EXPECT_EQ(c.useless, mediaStackFilter(CpSdk::LogDebug, c.message)) << c.message;
        EXPECT_EQ(c.useless, mediaStackFilter(CpSdk::LogInfo, c.message)) << c.message;
    }
}

// Each line loses everything up to and including its last ';'. "x;y; two" becomes " two", a line
// with no ';' stays whole, and a line ending in ';' becomes empty.
TEST(CounterPathLogFilter, StripsHeadersLineByLine) {
    EXPECT_EQ(" text", withoutHeaders("a;b; text"));
    EXPECT_EQ("plain", withoutHeaders("plain"));
    EXPECT_EQ("one\n two\nthree", withoutHeaders("h;one\nx;y; two\nthree"));
    EXPECT_EQ("", withoutHeaders("ends;"));
    // A very long line is no danger to the stack.
    const std::string longLine = std::string(2000000, 'x') + ";tail";
    EXPECT_EQ("tail", withoutHeaders(longLine));
    // A line of two million 'G's has to be checked without failing and is not taken as useless.
    EXPECT_FALSE(isUselessMediaLine(std::string(2000000, 'G')));
}

// Repeats are matched on the text after the headers, so both timestamps count as one line. Traced:
// written at 0s, dropped at 10s and at 59s (even at ERROR), written at 60s, dropped at 70s,
// written at 120s. The minute therefore runs from the last written copy, and dropped copies don't
// restart it.
TEST(CounterPathLogFilter, PrintsARepeatedLineOncePerMinute) {
    const auto start = std::chrono::steady_clock::now();
    const std::string line = "17:01:02;rtp;no packets received";
    EXPECT_FALSE(mediaStackFilter(CpSdk::LogWarning, line, start));
    // Another header, the same text: a repeat.
    EXPECT_TRUE(mediaStackFilter(CpSdk::LogWarning, "17:01:12;rtp;no packets received", start + std::chrono::seconds(10)));
    EXPECT_TRUE(mediaStackFilter(CpSdk::LogError, line, start + std::chrono::seconds(59)));
    EXPECT_FALSE(mediaStackFilter(CpSdk::LogWarning, line, start + std::chrono::seconds(60)));
    EXPECT_TRUE(mediaStackFilter(CpSdk::LogWarning, line, start + std::chrono::seconds(70)));
    EXPECT_FALSE(mediaStackFilter(CpSdk::LogWarning, line, start + std::chrono::seconds(120)));
    // Other subsystems' levels: a useless line at ERROR is still written once.
    EXPECT_FALSE(mediaStackFilter(CpSdk::LogError, "GetMicVolume() failed", start));
}

// Two hundred distinct lines at the same instant are all written. On a second pass at most 50 of
// them are still known as repeats, so the table holds at most 50 texts.
TEST(CounterPathLogFilter, KeepsAtMostFiftyLinesInMind) {
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i)
        EXPECT_FALSE(mediaStackFilter(CpSdk::LogError, "line " + std::to_string(i), now));
    // The table forgot most of them: at most 50 of the 200 are still repeats.
    int repeats = 0;
    for (int i = 0; i < 200; ++i)
        repeats += mediaStackFilter(CpSdk::LogError, "line " + std::to_string(i), now) ? 1 : 0;
    EXPECT_LE(repeats, 50);
}

// Four threads each filter 5000 lines drawn from 97 texts per thread at once. The test passes if
// this ends without crashing or hanging.
TEST(CounterPathLogFilter, FiltersFromSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 5000; ++i)
                mediaStackFilter(CpSdk::LogError, "thread " + std::to_string(t) + " line " + std::to_string(i % 97));
        });
    for (auto& thread : threads)
        thread.join();
    SUCCEED();
}

// '0'–'9' map to 0–9, '*' to 10, '#' to 11, 'A'–'D' to 12–15, and 'a'–'d' to the same 12–15 (index
// minus 4). Any other character gives an empty result.
TEST(CounterPathDtmf, MapsCharactersToToneCodes) {
    const std::string characters = "0123456789*#ABCDabcd";
    for (size_t i = 0; i < characters.size(); ++i) {
        const auto tone = CounterPathEngine::dtmfTone(characters[i]);
        ASSERT_TRUE(!!tone) << characters[i];
        EXPECT_EQ(i < 16 ? i : i - 4, *tone) << characters[i];
    }
    for (char skipped : std::string("xE ,p"))
        EXPECT_FALSE(!!CounterPathEngine::dtmfTone(skipped)) << skipped;
}

} // namespace
