// Client objects that outlive their entity answer default values and touch
// nothing.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "W4Account.h"
#include "W4AccountAPI.h"
#include "W4AccountManager.h"
#include "W4Call.h"
#include "W4CallAPI.h"
#include "W4CallManager.h"
#include "W4PhoneAPI.h"

namespace {

// Turns a Variant into short text so that a test can compare answers as strings: empty gives
// "<empty>", a text is returned as it is, a bool gives "true" or "false", an unsigned int gives
// its digits, and a list gives its length in brackets, so an empty list reads "[0]". Any other
// held type gives "<other>".
std::string text(const W4::Variant& value) {
    if (value.empty())
        return "<empty>";
    if (value.type() == typeid(std::string))
        return boost::any_cast<std::string>(value.any());
    if (value.type() == typeid(bool))
        return boost::any_cast<bool>(value.any()) ? "true" : "false";
    if (value.type() == typeid(unsigned int))
        return std::to_string(boost::any_cast<unsigned int>(value.any()));
    // A JsError or object pointer shows whether it is set rather than what it holds, so a default
    // error and a null object both read "null".
    if (value.type() == typeid(W4::JsError))
        return boost::any_cast<W4::JsError>(value.any()) ? "<error>" : "null";
    if (value.type() == typeid(W4::BaseAPIPtr))
        return boost::any_cast<W4::BaseAPIPtr>(value.any()) ? "<object>" : "null";
    if (value.type() == typeid(W4::VariantList))
        return "[" + std::to_string(boost::any_cast<W4::VariantList>(value.any()).size()) + "]";
    return "<other>";
}

// One probe of an API object: a verb, a property or method name, an argument used only by posts,
// and the expected text of the answer.
struct Expectation {
    std::string verb;
    std::string name;
    W4::Variant argument;
    std::string answer;
};

// Runs each probe against the object in order. The object's API type and the member name go into
// any failure message, so a failing probe can be found in the list.
void expectDefaults(W4::BaseAPI& object, const std::vector<Expectation>& expectations) {
    for (const Expectation& e : expectations) {
        // Only the verb "get" reads a property; any other verb calls the method with the probe's
        // argument.
        const W4::Variant answer = e.verb == "get" ? object.getProperty(e.name) : object.callMethod(e.name, e.argument);
        EXPECT_EQ(e.answer, text(answer)) << object.apiType() << " " << e.name;
    }
}

} // namespace

// A phone's API object is taken, and then the test drops its own pointer to the phone. The API
// must still answer after that, giving empty texts, empty lists, zero, false or null, and no
// failure.
TEST(GoneEntity, PhoneAnswersDefaults) {
    W4::EnvironmentManager::Environment environment;
    auto phone = boost::make_shared<W4::API::Phone>("c", environment);
    // The API pointer is held before the reset, so the API object stays reachable after the test's
    // phone pointer is dropped.
    const boost::shared_ptr<W4::API::Phone::API> api = phone->api();
    phone.reset();
    // Gets answer empty or zero values. Posts that would return an object answer null, posts that
    // would succeed answer false, and refreshDevices answers nothing at all.
    expectDefaults(*api, {
                             {"get", "state", {}, ""},
                             {"get", "error", {}, "null"},
                             {"get", "contextId", {}, ""},
                             {"get", "captureDevices", {}, "[0]"},
                             {"get", "playbackDevices", {}, "[0]"},
                             {"get", "codecs", {}, "[0]"},
                             {"get", "ptime", {}, "0"},
                             {"get", "silenceSupression", {}, "false"},
                             {"get", "autoEchoCancellation", {}, "false"},
                             {"get", "autoGainControl", {}, "false"},
                             {"post", "account", W4::VariantMap{{"username", std::string("alice")}}, "null"},
                             {"post", "refreshDevices", {}, "<empty>"},
                             {"post", "setCodecPriority", W4::VariantMap{}, "false"},
                             {"post", "setPtime", std::string("20"), "false"},
                             {"post", "setSilenceSupression", true, "false"},
                             {"post", "setAutoEchoCancellation", true, "false"},
                             {"post", "setAutoGainControl", true, "false"},
                         });
}

TEST(GoneEntity, AccountAnswersDefaults) {
    const auto manager = boost::make_shared<W4::AccountManager>();
    W4::Options::Account options;
    options.m_username = "alice";
    options.m_domain = "127.0.0.1";
    auto account = boost::make_shared<W4::Account>("c", options, manager);
    const boost::shared_ptr<W4::Account::API> api = account->api();
    // Reading the username while the account is alive shows that the API reaches the entity.
    // Afterwards the same property gives "", so that change comes from the reset.
    EXPECT_EQ("alice", text(api->getProperty("username")));
    account.reset();
    expectDefaults(*api, {
                             {"get", "username", {}, ""},
                             {"get", "domain", {}, ""},
                             {"get", "proxy", {}, ""},
                             {"get", "state", {}, ""},
                             {"get", "error", {}, "null"},
                             {"get", "lastCall", {}, "null"},
                             {"post", "register", {}, "false"},
                             {"post", "deregister", {}, "false"},
                             {"post", "dial", W4::VariantMap{{"username", std::string("100")}}, "null"},
                             {"post", "heartbeat", {}, "false"},
                             {"post", "enableRtcpXr", std::string("30"), "false"},
                             {"post", "disableRtcpXr", {}, "false"},
                         });
}

TEST(GoneEntity, CallAnswersDefaults) {
    const auto manager = boost::make_shared<W4::CallManager>();
    W4::Options::Call options(W4::Options::Call::Direction::Incoming);
    options.m_caller = "sip:bob@127.0.0.1";
    // The duration comes from this function when it is read. It answers 42 while the call lives
    // and 0 once the call is gone.
    options.m_duration = [] { return 42u; };
    auto call = boost::make_shared<W4::Call>(options, manager);
    const boost::shared_ptr<W4::Call::API> api = call->api();
    EXPECT_EQ("42", text(api->getProperty("duration")));
    call.reset();
    expectDefaults(*api, {
                             {"get", "caller", {}, ""},
                             {"get", "callee", {}, ""},
                             {"get", "direction", {}, ""},
                             {"get", "state", {}, ""},
                             {"get", "error", {}, "null"},
                             {"get", "duration", {}, "0"},
                             {"post", "accept", {}, "false"},
                             {"post", "decline", {}, "false"},
                             {"post", "forbid", {}, "false"},
                             {"post", "tryAnotherAccount", {}, "false"},
                             {"post", "hangup", {}, "false"},
                             {"post", "dtmf", std::string("1"), "false"},
                         });
}
