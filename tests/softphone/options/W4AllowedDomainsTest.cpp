#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "W4AccountOptions.h"
#include "W4Json.h"

namespace {

// Run by its own test entry with
// W4_SOFTPHONE_ALLOWED_DOMAINS=" 127.0.0.1 ,localhost,,", which the options
// read when the program starts; disabled in the plain run of the program.
TEST(AllowedDomainsTest, DISABLED_DomainsFromTheEnvironmentAreAdded) {
    ASSERT_NE(std::getenv("W4_SOFTPHONE_ALLOWED_DOMAINS"), nullptr);
    struct Case {
        const char* domain;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true},       {"127.0.0.1:5070", true},   {"localhost", true},
        {"localhost:5060", true},  {"pbx.talvo.com", true},    {"talvo.com", false},
        {"x127.0.0.1", false},     {"1.127.0.0.1", false},     {"127.0.0.1:", false},
        {"127.0.0.1.evil.org", false}, {"127a0b0c1", false},   {"", false},
    };
    for (const Case& c : cases) {
        W4::VariantMap map = W4::Json::decode(
            R"({"username": "alice", "password": "secret", "protocol": "udp"})");
        map["domain"] = std::string(c.domain);
        const W4::Status status = W4::Options::Account::instance(map).status();
        EXPECT_EQ(status.code(), c.allowed ? W4::Status::Success : W4::Status::Failure) << c.domain;
    }
}

} // namespace
