// The one reading of a client's codec name for both engines, against lists
// of either engine's form: what the name names, and what it does not.

#include "W4CodecName.h"

#include <gtest/gtest.h>

namespace {

W4::Engine::CodecInfo codec(const std::string& name, uint32_t rate = 0) {
    W4::Engine::CodecInfo info;
    info.codec = name;
    info.clockRate = rate;
    return info;
}

// The listed name, or "!" and the failure's details.
std::string named(const W4::Engine::Codecs& codecs, const std::string& name) {
    const W4::Result<std::string> found = W4::listedCodecName(codecs, name);
    return found.status().isSuccess() ? found.get() : "!" + found.status().details();
}

} // namespace

// pjsip's ids name the clock rate and channel count; an encoding listed at
// two rates is named by its rate, and its name alone names neither; one
// listed with two channel counts is named by its count.
TEST(CodecName, PjsipIds) {
    const W4::Engine::Codecs codecs = {codec("PCMU/8000/1"), codec("speex/16000/1"), codec("speex/8000/1")};
    const std::pair<std::string, std::string> cases[] = {
        {"PCMU/8000/1", "PCMU/8000/1"},
        {"pcmu", "PCMU/8000/1"},
        {"PCMU/8000", "PCMU/8000/1"},
        {"Speex/8000", "speex/8000/1"},
        {"speex/16000/1", "speex/16000/1"},
        {"speex", "!\"speex\" names more than one codec (speex/16000/1, speex/8000/1); give its clock rate"},
        {"spee", "!\"spee\" names no codec; the codecs are PCMU/8000/1, speex/16000/1, speex/8000/1 (a name is taken "
                 "whole, alone or with its clock rate and channel count)"},
        {"speex/1", "!\"speex/1\" names no codec; the codecs are PCMU/8000/1, speex/16000/1, speex/8000/1 (a name is "
                    "taken whole, alone or with its clock rate and channel count)"},
        {"speex/16000/2", "!\"speex/16000/2\" names no codec; the codecs are PCMU/8000/1, speex/16000/1, speex/8000/1 "
                          "(a name is taken whole, alone or with its clock rate and channel count)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, named(codecs, c.first)) << c.first;
    // Listed with two channel counts: its rate alone names both.
    const W4::Engine::Codecs stereo = {codec("L16/8000/1"), codec("L16/8000/2")};
    EXPECT_EQ("!\"L16/8000\" names more than one codec (L16/8000/1, L16/8000/2); give its channel count",
              named(stereo, "L16/8000"));
    EXPECT_EQ("!\"l16\" names more than one codec (L16/8000/1, L16/8000/2); give its channel count",
              named(stereo, "l16"));
    EXPECT_EQ("L16/8000/2", named(stereo, "l16/8000/2"));
}

// The counterpath SDK's names carry no rate: the record gives it.
TEST(CodecName, SdkNames) {
    const W4::Engine::Codecs codecs = {codec("PCMU", 8000), codec("GSM", 8000)};
    const std::pair<std::string, std::string> cases[] = {
        {"PCMU", "PCMU"}, {"gsm", "GSM"}, {"GSM/8000", "GSM"}, {"gsm/8000/1", "GSM"},
        {"GSM/16000", "!\"GSM/16000\" names no codec; the codecs are PCMU, GSM (a name is taken whole, alone or with "
                      "its clock rate and channel count)"},
        {"GS", "!\"GS\" names no codec; the codecs are PCMU, GSM (a name is taken whole, alone or with its clock rate "
               "and channel count)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, named(codecs, c.first)) << c.first;
    // No codec at all: every name is refused.
    EXPECT_EQ("!\"PCMU\" names no codec; the codecs are none (a name is taken whole, alone or with its clock rate and "
              "channel count)",
              named({}, "PCMU"));
}
