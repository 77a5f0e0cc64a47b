// The benchmark programs run with small counts print only figures that they
// measured: a figure they could not take says so instead of a number.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "W4TestSupport.h"

namespace {

std::vector<std::string> fieldsOf(const std::string& line) {
    std::istringstream text(line);
    std::vector<std::string> fields;
    std::string field;
    while (text >> field)
        fields.push_back(field);
    return fields;
}

} // namespace

// Three calls of the service alone: no memory after call 100, so neither that
// column nor the growth from it holds a number, and no row stands for a
// peer that was not run.
TEST(CallBenchmark, FewerThanAHundredCallsGiveNoMemoryGrowth) {
    const std::string output = W4Test::commandOutput("timeout 180 " + std::string(W4_TEST_BIN_DIR) +
                                                     "/call_benchmark 3 service 2>/dev/null");
    std::istringstream lines(output);
    std::string line;
    std::vector<std::string> header, service;
    std::vector<std::string> others;
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = fieldsOf(line);
        if (fields.empty())
            continue;
        if (fields[0] == "peer" && header.empty())
            header = fields;
        else if (fields[0] == "service" && service.empty())
            service = fields;
        else if (fields[0] == "baresip" || fields[0] == "pjsua")
            others.push_back(line);
    }
    ASSERT_FALSE(service.empty()) << output;
    EXPECT_EQ("3", service[1]) << output;
    // peer calls "dial p50 ms" "dial p95 ms" "CPU %/call" "RSS@100 kB" "RSS@end kB" "idle CPU %"
    ASSERT_EQ(8u, service.size()) << output;
    EXPECT_EQ("-", service[5]) << output;
    EXPECT_GT(std::stol(service[6]), 0) << output;
    EXPECT_TRUE(others.empty()) << output;
    EXPECT_NE(std::string::npos,
              output.find("service RSS growth from call 100 to the last: not measured, the service made 3 calls"))
        << output;
    EXPECT_EQ(std::string::npos, output.find(" to call 3:")) << output;
}
