/*
 * Tests Result<T>, which pairs a Status with an optional value. Printing shows the status, then
 * the element only when one is held. Assigning a failure drops the value, while assigning a value
 * does not clear an earlier failure. Converting between Result types keeps the status and converts
 * the value.
 */
#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include <sstream>

#include "W4Result.h"

namespace {

using W4::Result;
using W4::Status;

template <typename T>
std::string printed(const Result<T>& result) {
    std::ostringstream stream;
    // Uses Result's stream operator, the same form the expected texts spell out.
    stream << result;
    return stream.str();
}

TEST(ResultTest, FreshResultIsSuccessWithoutValue) {
    const Result<unsigned int> result;
    EXPECT_TRUE(result.status().isSuccess());
    EXPECT_EQ(printed(result), R"(status=code=0, details="")");
}

TEST(ResultTest, ValueIsPrintedAfterStatus) {
    const Result<unsigned int> result(7u);
    EXPECT_TRUE(result.status().isSuccess());
    EXPECT_EQ(result.get(), 7u);
    EXPECT_EQ(printed(result), R"(status=code=0, details="", element=7)");
}

TEST(ResultTest, FailureStatusDropsTheValue) {
    Result<std::string> result(std::string("value"));
    result = Status(Status::Failure, "why");
    EXPECT_EQ(result.status().code(), Status::Failure);
    EXPECT_EQ(printed(result), R"(status=code=1, details="why")");
}

// Once the status is a failure, assigning a value leaves the code at CallNotFound.
TEST(ResultTest, ValueAfterFailureKeepsTheFailure) {
    Result<int> result(Status(Status::CallNotFound));
    result = 3;
    EXPECT_EQ(result.status().code(), Status::CallNotFound);
}

TEST(ResultTest, MadeFromStatusHoldsNoValue) {
    const Result<int> result(Status(Status::MandatoryParametersAbsent, "username"));
    EXPECT_EQ(result.status().code(), Status::MandatoryParametersAbsent);
    EXPECT_EQ(result.status().details(), "username");
    EXPECT_EQ(printed(result), R"(status=code=5, details="username")");
}

TEST(ResultTest, LastAssignedValueWins) {
    Result<int> result;
    result = 1;
    result = 2;
    EXPECT_EQ(result.get(), 2);
    const Result<int> copy = result;
    EXPECT_EQ(copy.get(), 2);
}

TEST(ResultTest, ConvertsToResultOfAnotherType) {
    const Result<int> failed = Result<unsigned int>(Status(Status::AccountNotFound, "id"));
    EXPECT_EQ(failed.status().code(), Status::AccountNotFound);
    EXPECT_EQ(failed.status().details(), "id");
    EXPECT_EQ(printed(failed), R"(status=code=16, details="id")");

    const Result<int> seven = Result<unsigned int>(7u);
    EXPECT_TRUE(seven.status().isSuccess());
    EXPECT_EQ(seven.get(), 7);

    // Converting 0xFFFFFFFF to int gives -1, so the conversion keeps the bit pattern rather than
    // checking range.
    const Result<int> pattern = Result<unsigned int>(0xFFFFFFFFu);
    EXPECT_EQ(pattern.get(), -1);

    // A fresh Result converts to a success that holds no element.
    const Result<int> fresh = Result<unsigned int>();
    EXPECT_EQ(printed(fresh), R"(status=code=0, details="")");
}

} // namespace
