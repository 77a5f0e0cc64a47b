/*
 * Tests for BaseAPI objects, which register into the process-wide APIStorage singleton under
 * generated ids and expose named properties and methods through getProperty and callMethod. Each
 * Variant argument is converted to the member function's parameter type, and a refused argument
 * raises ArgumentError with a fixed message shape. Objects must be owned by a shared pointer
 * before they register or fire events. Events go to one static sender set through setEventSender.
 */
#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include <stdexcept>

#include <boost/make_shared.hpp>

#include "W4APIStorage.h"
#include "W4BaseAPI.h"
#include "W4Json.h"
#include "W4Singleton.h"

namespace {

using W4::BaseAPIPtr;
using W4::Variant;
using W4::VariantList;
using W4::VariantMap;

// Goes through the same singleton storage that registerSelf fills. An empty pointer means the id
// was never registered or its object is gone.
BaseAPIPtr lookup(const std::string& id) {
    return W4::Util::Singleton<W4::APIStorage>::shared()->getObject(id);
}

// Overrides generateId to return the bare type word, so the root's id is "softphone" with no
// number, unlike Phone and Account.
class Root : public W4::BaseAPI {
public:
    std::string apiType() const override { return "softphone"; }
    std::string generateId() const override { return apiType(); }

    // registerSelf runs only after make_shared, because without a shared owner it throws
    // bad_weak_ptr (see ObjectWithoutSharedOwnerCannotRegisterOrFire).
    static boost::shared_ptr<Root> create() {
        const auto root = boost::make_shared<Root>();
        root->registerSelf();
        return root;
    }
};

// Options parsed from a request map; fails without a "username".
struct Callee {
    std::string username;
    // Returns a failed Status rather than throwing. dial then gets a Result and can report the
    // failure itself, whose text is "Username is not specified".
    static W4::Result<Callee> instance(const VariantMap& map) {
        const auto username = W4::Util::getFieldAs<std::string>(map, "username");
        if (!username)
            return W4::Status(W4::Status::UsernameNotSpecified);
        return Callee{*username};
    }
};

// An object with one property and method of each kind the service uses.
class Phone : public W4::BaseAPI {
public:
    std::string apiType() const override { return "phone"; }

    // Each name is bound to a member function. Registering the same name again replaces the
    // earlier binding, as LaterRegistrationReplacesEarlier checks.
    static boost::shared_ptr<Phone> create() {
        const auto phone = boost::make_shared<Phone>();
        phone->registerSelf();
        phone->registerProperty("name", &Phone::name);
        phone->registerProperty("volume", &Phone::volume);
        phone->registerProperty("big", &Phone::big);
        phone->registerProperty("active", &Phone::active);
        phone->registerProperty("caps", &Phone::caps);
        phone->registerProperty("devices", &Phone::devices);
        phone->registerProperty("self", &Phone::self);
        phone->registerProperty("derived", &Phone::derived);
        phone->registerProperty("error", &Phone::error);
        phone->registerProperty("raw", &Phone::raw);
        phone->registerMethod("reset", &Phone::reset);
        phone->registerMethod("mute", &Phone::mute);
        phone->registerMethod("setVolume", &Phone::setVolume);
        phone->registerMethod("setName", &Phone::setName);
        phone->registerMethod("setNameByValue", &Phone::setNameByValue);
        phone->registerMethod("configure", &Phone::configure);
        phone->registerMethod("dial", &Phone::dial);
        return phone;
    }

    std::string name() const { return m_name; }
    unsigned int volume() const { return m_volume; }
    // 2^40 = 1099511627776 does not fit in 32 bits, so this property checks that an unsigned long
    // long result is held as such.
    unsigned long long big() const { return 1ull << 40; }
    // Reads m_muted, so a fresh phone answers false.
    bool active() { return m_muted; }
    VariantMap caps() const { return {{"a", "b"}}; }
    VariantList devices() const { return {Variant("x")}; }
    BaseAPIPtr self() { return shared_from_this(); }
    // Although this returns a Phone pointer, the stored result is a BaseAPIPtr and encodes as the
    // id "phone-1", the same as self.
    boost::shared_ptr<Phone> derived() { return boost::static_pointer_cast<Phone>(shared_from_this()); }
    // Encodes as {"details":"","what":"Failure"}.
    W4::JsError error() const { return W4::Status(W4::Status::Failure).error(); }
    // A Variant holding boost::none encodes as JSON null, unlike an empty Variant, which
    // callMethod treats as a missing argument.
    Variant raw() const { return Variant(boost::none); }

    void reset() { ++m_resets; }
    bool mute(bool muted) { m_muted = muted; return true; }
    unsigned int setVolume(unsigned int volume) { return m_volume = volume; }
    std::string setName(const std::string& name) { return m_name = name; }
    void setNameByValue(std::string name) { m_name = name; }
    // Returns the number of entries, so {"a":"b","c":"d"} gives 2.
    unsigned int configure(const VariantMap& options) { return static_cast<unsigned>(options.size()); }
    // Answers the username when the map parsed, otherwise the status text. An empty map therefore
    // gives "Username is not specified".
    std::string dial(const W4::Result<Callee>& callee) {
        return callee.status().isSuccess() ? callee.get().username : callee.status().what();
    }

    // Public so the tests can check a method's side effects directly.
    int m_resets = 0;
    bool m_muted = false;
    unsigned int m_volume = 0;
    std::string m_name;
};

class Account : public W4::BaseAPI {
public:
    std::string apiType() const override { return "account"; }
};

// After phone-1 the account gets account-2, not account-1, so one counter numbers every type; the
// root takes no number.
TEST(BaseAPITest, IdsAreTheRootsTypeWordAndNumberedTypeWords) {
    const auto root = Root::create();
    const auto phone = Phone::create();
    const auto account = boost::make_shared<Account>();
    account->registerSelf();
    EXPECT_EQ(root->id(), "softphone");
    EXPECT_EQ(phone->id(), "phone-1");
    EXPECT_EQ(account->id(), "account-2");
    EXPECT_EQ(lookup("softphone"), root);
    EXPECT_EQ(lookup("phone-1"), phone);
    EXPECT_EQ(lookup("account-2"), account);
}

// A second registerSelf on a registered object keeps its existing id instead of drawing a new
// number.
TEST(BaseAPITest, RegisterSelfKeepsAGivenId) {
    const auto phone = Phone::create();
    phone->registerSelf();
    EXPECT_EQ(phone->id(), "phone-1");
}

TEST(BaseAPITest, DestroyedAndUnknownIdsAreNotFound) {
    auto phone = Phone::create();
    const std::string id = phone->id();
    phone.reset();
    EXPECT_FALSE(lookup(id));
    EXPECT_FALSE(lookup("phone-99"));
}

// The second root is not stored while the first is alive. When the first dies, the id is not
// passed on automatically: the second must call registerSelf again.
TEST(BaseAPITest, SecondObjectUnderALiveIdIsNotRegistered) {
    auto first = Root::create();
    auto second = Root::create();
    EXPECT_EQ(lookup("softphone"), first);
    first.reset();
    EXPECT_FALSE(lookup("softphone"));
    second->registerSelf();
    EXPECT_EQ(lookup("softphone"), second);
}

// Destroying the duplicate that was never stored leaves the first object's entry in place.
TEST(BaseAPITest, DestroyingADuplicateKeepsTheRegisteredObject) {
    const auto first = Root::create();
    auto second = Root::create();
    second.reset();
    EXPECT_EQ(lookup("softphone"), first);
}

// A stack object has no shared owner, so shared_from_this inside registerSelf and fireEvent
// throws.
TEST(BaseAPITest, ObjectWithoutSharedOwnerCannotRegisterOrFire) {
    Phone phone;
    EXPECT_THROW(phone.registerSelf(), boost::bad_weak_ptr);
    EXPECT_THROW(phone.fireEvent("x", {}), boost::bad_weak_ptr);
}

TEST(BaseAPITest, UnknownPropertyOrMethodAnswersEmptyValue) {
    const auto phone = Phone::create();
    EXPECT_TRUE(phone->getProperty("nothing").empty());
    EXPECT_TRUE(phone->callMethod("nothing", Variant("x")).empty());
    // An unknown name gives an empty Variant, which encodes as null.
    EXPECT_EQ(W4::Json::encode({{"response", phone->getProperty("nothing")}}), R"({"response":null})");
}

TEST(BaseAPITest, ResultsAreHeldAsTheirAlternative) {
    const auto phone = Phone::create();
    const std::vector<std::pair<std::string, std::string>> cases{
        {"name", R"("")"},
        {"volume", "0"},
        {"big", "1099511627776"},
        {"active", "false"},
        {"caps", R"({"a":"b"})"},
        {"devices", R"(["x"])"},
        {"self", R"("phone-1")"},
        {"derived", R"("phone-1")"},
        {"error", R"({"details":"","what":"Failure"})"},
        {"raw", "null"},
    };
    // Each case pairs a property with the JSON its stored value encodes to; the type checks below
    // pin the alternative held.
    for (const auto& c : cases)
        EXPECT_EQ(W4::Json::encode({{"v", phone->getProperty(c.first)}}), R"({"v":)" + c.second + "}")
            << c.first;
    EXPECT_EQ(phone->getProperty("volume").type(), typeid(unsigned int));
    EXPECT_EQ(phone->getProperty("big").type(), typeid(unsigned long long));
    EXPECT_EQ(phone->getProperty("error").type(), typeid(W4::JsError));
    EXPECT_EQ(phone->getProperty("self").type(), typeid(BaseAPIPtr));
    EXPECT_EQ(phone->getProperty("derived").type(), typeid(BaseAPIPtr));
}

// The arguments come through the JSON decoder, so numbers and texts arrive in the forms a client's
// message produces.
TEST(BaseAPITest, MethodArgumentsAreConverted) {
    const auto phone = Phone::create();
    // Arguments as a client sends them, through the JSON reader.
    const VariantMap args = W4::Json::decode(
        R"({"one":1,"zero":"0","yes":"yes","true":true,"number":5060,"max":4294967295,)"
        R"("minus":-1,"map":{"a":"b","c":"d"},"callee":{"username":"bob"}})");
    // The number 1 converts to true; the text "0" below converts to false.
    EXPECT_EQ(phone->callMethod("mute", args.at("one")).type(), typeid(bool));
    EXPECT_TRUE(phone->m_muted);
    phone->callMethod("mute", args.at("zero"));
    EXPECT_FALSE(phone->m_muted);
    phone->callMethod("mute", args.at("true"));
    EXPECT_TRUE(phone->m_muted);
    // setName returns what it stored, so the result shows that the number 5060 became the text
    // "5060".
    EXPECT_EQ(W4::convert_variant(phone->callMethod("setName", args.at("number")),
                                  W4::type_spec<std::string>()),
              "5060");
    phone->callMethod("setNameByValue", Variant("by value"));
    EXPECT_EQ(phone->m_name, "by value");
    // 4294967295 is the largest unsigned int and is accepted; one more is refused in the next
    // test.
    EXPECT_EQ(W4::convert_variant(phone->callMethod("setVolume", args.at("max")),
                                  W4::type_spec<unsigned int>()),
              4294967295u);
    EXPECT_EQ(W4::convert_variant(phone->callMethod("configure", args.at("map")),
                                  W4::type_spec<unsigned int>()),
              2u);
    // The map {"username":"bob"} is parsed through Callee::instance into the Result parameter.
    EXPECT_EQ(W4::convert_variant(phone->callMethod("dial", args.at("callee")),
                                  W4::type_spec<std::string>()),
              "bob");
    EXPECT_EQ(W4::convert_variant(phone->callMethod("dial", VariantMap{}), W4::type_spec<std::string>()),
              "Username is not specified");
}

TEST(BaseAPITest, WrongArgumentIsRefusedNamingTheMethodAndWhatItTakes) {
    const auto phone = Phone::create();
    const std::string bool_ = "true or false";
    const std::string number = "a whole number from 0 to 4294967295";
    const std::string object = "an object";
    struct Case {
        std::string method;
        Variant argument;
        std::string error;
    };
    // Variant() counts as missing, while boost::none counts as null. "4294967296" is quoted back,
    // but a 17-digit text is only named "a text or number".
    const std::vector<Case> cases{
        {"mute", Variant("yes"), "must be " + bool_ + ", not a text"},
        {"mute", Variant("2"), "must be " + bool_ + ", not \"2\""},
        {"mute", Variant(), "is missing; it must be " + bool_},
        {"mute", Variant(boost::none), "must be " + bool_ + ", not null"},
        {"mute", Variant(VariantMap{}), "must be " + bool_ + ", not an object or list"},
        {"setName", Variant(true), "must be a text, not true or false"},
        {"setName", Variant(), "is missing; it must be a text"},
        {"setName", Variant(1u), "must be a text, not a number"},
        {"setName", Variant(VariantMap{{"a", Variant("b")}}), "must be a text, not an object or list"},
        {"setNameByValue", Variant(boost::none), "must be a text, not null"},
        {"setVolume", Variant("-1"), "must be " + number + ", not \"-1\""},
        {"setVolume", Variant("1.5"), "must be " + number + ", not \"1.5\""},
        {"setVolume", Variant("4294967296"), "must be " + number + ", not \"4294967296\""},
        {"setVolume", Variant(std::string(17, '9')), "must be " + number + ", not a text or number"},
        {"setVolume", Variant(false), "must be " + number + ", not true or false"},
        {"configure", Variant("x"), "must be " + object + ", not a text or number"},
        {"configure", Variant(), "is missing; it must be " + object},
        {"configure", Variant(true), "must be " + object + ", not true or false"},
        {"dial", Variant("bob"), "must be " + object + ", not a text or number"},
        {"dial", Variant(boost::none), "must be " + object + ", not null"},
        {"dial", Variant(W4::JsError(VariantMap{})), "must be " + object + ", not a value of another kind"},
    };
    // Each case must throw ArgumentError. Running, or throwing anything else, is recorded as a
    // failure.
    for (const auto& c : cases) {
        try {
            phone->callMethod(c.method, c.argument);
            ADD_FAILURE() << c.method << " ran";
        } catch (const W4::ArgumentError& e) {
            EXPECT_EQ(c.method + ": the argument \"args\" " + c.error, e.what());
        } catch (...) {
            ADD_FAILURE() << c.method << " raised something else than its argument's error";
        }
    }
    // An object is never quoted: it may carry a password.
    try {
        phone->callMethod("configure", Variant("secret"));
    } catch (const W4::ArgumentError& e) {
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
    // None of the refused calls reached its member function, so the phone keeps its initial state.
    EXPECT_FALSE(phone->m_muted);
    EXPECT_EQ(phone->m_name, "");
    EXPECT_EQ(phone->m_volume, 0u);
}

// A text given where true or false or a number is taken is quoted back only
// when it has a number's form: any other text may be a password sent in the
// wrong place, and one with a NUL would cut the error text short.
TEST(BaseAPITest, OnlyATextOfANumbersFormIsQuotedBack) {
    const auto phone = Phone::create();
    struct Case {
        std::string sent;
        std::string named; // how the error names it
    };
    // Of these, only "-5" and "1e3" have a number's form and are quoted. The empty text and a lone
    // "-" are only named "a text".
    const Case cases[] = {
        {"hunter2-secret", "a text"},
        {"pw", "a text"},
        {std::string(1, '\0'), "a text"},
        {std::string("1\0", 2), "a text"},
        {"1\n2", "a text"},
        {"", "a text"},
        {"-", "a text"},
        {"-5", "\"-5\""},
        {"1e3", "\"1e3\""},
    };
    // The same texts go to a bool parameter and to a number parameter; both follow the same
    // quoting rule.
    for (const std::string method : {"mute", "setVolume"}) {
        const std::string takes = method == "mute" ? "true or false" : "a whole number from 0 to 4294967295";
        for (const Case& c : cases) {
            try {
                phone->callMethod(method, Variant(c.sent));
                ADD_FAILURE() << method << " ran";
            } catch (const W4::ArgumentError& e) {
                EXPECT_EQ(method + ": the argument \"args\" must be " + takes + ", not " + c.named, e.what());
            }
        }
    }
}

// A method with no parameter accepts any argument, including an empty one, and still runs. Three
// calls give three resets.
TEST(BaseAPITest, MethodWithoutParameterIgnoresItsArgument) {
    const auto phone = Phone::create();
    EXPECT_TRUE(phone->callMethod("reset", Variant()).empty());
    EXPECT_TRUE(phone->callMethod("reset", Variant("anything")).empty());
    EXPECT_TRUE(phone->callMethod("reset", VariantMap{}).empty());
    EXPECT_EQ(phone->m_resets, 3);
}

// "reset" now calls self, so m_resets stays 0, and "name" now answers volume's unsigned int.
TEST(BaseAPITest, LaterRegistrationReplacesEarlier) {
    const auto phone = Phone::create();
    phone->registerMethod("reset", &Phone::self);
    phone->registerProperty("name", &Phone::volume);
    phone->callMethod("reset", Variant());
    EXPECT_EQ(phone->m_resets, 0);
    EXPECT_EQ(phone->getProperty("name").type(), typeid(unsigned int));
}

// The sender is static, so it is cleared before the test ends. While it is null, fired events are
// dropped, so "unsent" never appears; the encoded keys come out sorted.
TEST(BaseAPITest, FiredEventReachesTheSender) {
    const auto phone = Phone::create();
    std::vector<std::string> seen;
    W4::BaseAPI::setEventSender([&](const BaseAPIPtr& source, const std::string& name,
                                    const VariantList& data) {
        seen.push_back(W4::Json::encode({{"objectId", source->id()}, {"name", name}, {"data", data}}));
    });
    phone->fireEvent("devicesRefreshed", {});
    phone->fireEvent("activeDeviceChanged", {Variant("capture")});
    W4::BaseAPI::setEventSender(nullptr);
    phone->fireEvent("unsent", {});
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"({"data":[],"name":"devicesRefreshed","objectId":"phone-1"})",
                        R"({"data":["capture"],"name":"activeDeviceChanged","objectId":"phone-1"})"}));
}

// Each defaultResult is value-initialised: an empty text, false, 0, an empty error or an empty
// pointer. The void form only has to compile and run.
TEST(BaseAPITest, DefaultResultsAreValueInitialised) {
    const auto phone = Phone::create();
    EXPECT_EQ(phone->defaultResult<std::string>(), "");
    EXPECT_FALSE(phone->defaultResult<bool>());
    EXPECT_EQ(phone->defaultResult<unsigned int>(), 0u);
    EXPECT_FALSE(phone->defaultResult<W4::JsError>());
    EXPECT_FALSE(phone->defaultResult<BaseAPIPtr>());
    phone->defaultResult<void>();
}

// convert takes an entity with an api() member and yields that object as a BaseAPIPtr, which
// encodes as its id.
TEST(BaseAPITest, ArgsConvertsAnEntityToItsClientObject) {
    struct Entity {
        boost::shared_ptr<Phone> object = Phone::create();
        boost::shared_ptr<Phone> api() const { return object; }
    };
    const auto entity = boost::make_shared<Entity>();
    const VariantList data{W4::Args<boost::shared_ptr<Phone>>::convert(entity)};
    EXPECT_EQ(data.front().type(), typeid(BaseAPIPtr));
    EXPECT_EQ(W4::Json::encode({{"data", data}}), R"({"data":["phone-1"]})");
}

} // namespace
