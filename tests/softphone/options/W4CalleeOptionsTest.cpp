#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "W4CalleeOptions.h"
#include "W4Json.h"

namespace {

using W4::Status;
using W4::Options::Callee;

TEST(CalleeOptionsTest, UserNameIsRequiredAndDomainIsOptional) {
    struct Case {
        const char* json;
        bool parsed;
        const char* username;
        const char* domain;
    };
    const std::vector<Case> cases = {
        {R"({"username": "100"})", true, "100", ""},
        {R"({"username": 100, "domain": "pbx.talvo.com"})", true, "100", "pbx.talvo.com"},
        {R"({"username": " Bob ", "domain": "Example.ORG "})", true, " Bob ", "Example.ORG "},
        {R"({"username": "bob", "domain": false, "other": "ignored"})", true, "bob", ""},
        {R"({"username": "bob", "domain": {"a": "b"}})", true, "bob", ""},
        {R"({})", false, "", ""},
        {R"({"domain": "example"})", false, "", ""},
        {R"({"username": true, "domain": "example"})", false, "", ""},
        {R"({"username": {"a": "b"}})", false, "", ""},
        {R"({"username": null})", false, "", ""},
    };
    for (const Case& c : cases) {
        const W4::Result<Callee> result = Callee::instance(W4::Json::decode(c.json));
        if (c.parsed) {
            ASSERT_TRUE(result.status().isSuccess()) << c.json << ": " << result.status();
            EXPECT_EQ(result.get().m_username, c.username) << c.json;
            EXPECT_EQ(result.get().m_domain, c.domain) << c.json;
        } else {
            EXPECT_EQ(result.status().code(), Status::UsernameNotSpecified) << c.json;
            EXPECT_EQ(result.status().what(), "Username is not specified") << c.json;
            EXPECT_EQ(result.status().details(), "") << c.json;
        }
    }
}

TEST(CalleeOptionsTest, EmptyUserNameIsAccepted) {
    // Built by hand: the JSON reader cannot hand over an empty text.
    const W4::Result<Callee> result = Callee::instance({{"username", std::string()}});
    ASSERT_TRUE(result.status().isSuccess()) << result.status();
    EXPECT_EQ(result.get().m_username, "");
    EXPECT_EQ(result.get().m_domain, "");
}

TEST(CalleeOptionsTest, PrintsUserAtDomain) {
    std::ostringstream stream;
    stream << Callee::instance(W4::Json::decode(R"({"username": "100", "domain": "pbx.talvo.com"})"));
    EXPECT_EQ(stream.str(), R"(status=code=0, details="", element=100@pbx.talvo.com)");

    std::ostringstream noDomain;
    noDomain << Callee::instance(W4::Json::decode(R"({"username": "100"})")).get();
    EXPECT_EQ(noDomain.str(), "100@");
}

} // namespace
