/*
 * Tests Status, a code plus a details text. Codes 0 to 34 map in order to fixed texts, and only
 * code 0 is success. Any other value reads as "Unknown" and counts as failure. error() yields an
 * empty JsError on success and otherwise a map of what and details, which the JSON writer renders
 * as an object. Streaming prints the numeric code and the quoted details.
 */
#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include <sstream>

#include "W4Json.h"
#include "W4Status.h"

namespace {

using W4::Status;

TEST(StatusTest, EveryCodeHasItsText) {
    // Each text's index equals its code, and there are 35 entries.
    const std::vector<std::string> texts{
        "Success",
        "Failure",
        "SIP Engine is unknown",
        "SIP Engine is not initialized",
        "Context Id is not specified",
        "Some mandatory parameters are absent",
        "Unknown version",
        "Version mismatch",
        "Transport is not created",
        "Account creation is failed",
        "Registration is failed",
        "Deregistration is failed",
        "Transport creation is failed",
        "Transport removing is failed",
        "Account exists in another context",
        "Call is not found",
        "Account is not found",
        "Outcoming call creation is failed",
        "Username is not specified",
        "Active call is found",
        "Wrong capture device is specified",
        "Wrong playback device is specified",
        "Unable to set specified audio device",
        "Capture device is not specified",
        "Playback device is not specified",
        "Specified capture device is not found",
        "Specified playback device is not found",
        "Unsupported type of specified device",
        "Unable to mute/unmute specified device",
        "Unable to set specified volume level",
        "Unsupported capability",
        "Unable to set priority of specified codec",
        "Codec name is not specified",
        "Codec priority is not specified",
        "Unsupported DTMF format",
    };
    ASSERT_EQ(texts.size(), 35u);
    for (int code = 0; code < 35; ++code) {
        // Casting each integer covers every code without naming the enumerators.
        const Status status(static_cast<Status::Code>(code));
        EXPECT_EQ(status.what(), texts[code]) << code;
        EXPECT_EQ(status.isSuccess(), code == 0) << code;
    }
    // Spot check that these named enumerators sit at 25 and 26, matching the table.
    EXPECT_EQ(Status(Status::CaptureDeviceNotFound).what(), texts[25]);
    EXPECT_EQ(Status(Status::PlaybackDeviceNotFound).what(), texts[26]);
}

TEST(StatusTest, CodesOutsideTheTableAreUnknownFailures) {
    // 35 is the first value past the table, and -1 and 1000 lie well outside it.
    for (int code : {35, -1, 1000}) {
        const Status status(static_cast<Status::Code>(code), "d");
        EXPECT_FALSE(status.isSuccess());
        EXPECT_EQ(status.what(), "Unknown");
        // Unknown codes still yield an error map carrying the given details.
        EXPECT_EQ(W4::Json::encode({{"error", status.error()}}),
                  R"({"error":{"details":"d","what":"Unknown"}})");
    }
}

TEST(StatusTest, DefaultIsSuccessWithoutError) {
    const Status status;
    EXPECT_TRUE(status.isSuccess());
    EXPECT_EQ(status.code(), Status::Success);
    EXPECT_EQ(status.what(), "Success");
    EXPECT_EQ(status.details(), "");
    EXPECT_FALSE(status.error());
    EXPECT_EQ(W4::Json::encode({{"error", status.error()}}), R"({"error":null})");
}

TEST(StatusTest, ErrorMapHoldsWhatAndDetails) {
    EXPECT_EQ(W4::Json::encode({{"error", Status(Status::Failure).error()}}),
              R"({"error":{"details":"","what":"Failure"}})");
    const Status status(Status::AccountInAnotherContext,
                        "it is not allowed to share an account between different contexts");
    const W4::JsError error = status.error();
    ASSERT_TRUE(error);
    EXPECT_EQ(W4::Util::getFieldAs<std::string>(*error, "what"),
              std::string("Account exists in another context"));
    EXPECT_EQ(W4::Util::getFieldAs<std::string>(*error, "details"),
              std::string("it is not allowed to share an account between different contexts"));
    // The map holds exactly the two fields what and details.
    EXPECT_EQ(error->size(), 2u);
}

TEST(StatusTest, PrintsCodeAndQuotedDetails) {
    std::ostringstream stream;
    // The "|" separator shows nothing trails a status. Details are quoted even when empty, and
    // CallNotFound prints as 15.
    stream << Status() << "|" << Status(Status::CallNotFound, "x y");
    EXPECT_EQ(stream.str(), R"(code=0, details=""|code=15, details="x y")");
}

TEST(StatusTest, CopyAndAssignTakeBothFields) {
    const Status source(Status::RegistrationFailed, "timeout");
    const Status copy = source;
    EXPECT_EQ(copy.code(), Status::RegistrationFailed);
    EXPECT_EQ(copy.details(), "timeout");
    Status target(Status::Failure, "old");
    target = Status();
    EXPECT_TRUE(target.isSuccess());
    EXPECT_EQ(target.details(), "");
}

} // namespace
