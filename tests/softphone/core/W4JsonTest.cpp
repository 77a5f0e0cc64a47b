#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include <stdexcept>

#include <boost/make_shared.hpp>

#include "W4BaseAPI.h"
#include "W4Json.h"

namespace {

using W4::Variant;
using W4::VariantList;
using W4::VariantMap;

// Minimal BaseAPI whose id is its apiType, so a reference to it encodes as "softphone".
class Root : public W4::BaseAPI {
public:
    std::string apiType() const override { return "softphone"; }
    std::string generateId() const override { return apiType(); }
};

struct EncodeCase {
    VariantMap map;
    std::string json;
};

TEST(JsonTest, EncodeWritesValuesInKeyOrderWithoutWhitespace) {
    // Keys come out in byte order, so the empty key comes first and "B" sorts before "a". The
    // unsigned extremes 4294967295 and 18446744073709551615 are written exactly. An empty JsError
    // is null, while a filled one becomes a nested object.
    const std::vector<EncodeCase> cases{
        {{}, "{}"},
        {{{"b", 1u}, {"a", "x"}}, R"({"a":"x","b":1})"},
        {{{"data", VariantList{}}}, R"({"data":[]})"},
        {{{"B", true}, {"a", false}, {"", "e"}}, R"({"":"e","B":true,"a":false})"},
        {{{"n", 0u}, {"m", 4294967295u}, {"l", 18446744073709551615ull}},
         R"({"l":18446744073709551615,"m":4294967295,"n":0})"},
        {{{"empty", Variant()}, {"null", Variant(boost::none)}, {"absent", W4::JsError()}},
         R"({"absent":null,"empty":null,"null":null})"},
        {{{"error", W4::JsError(VariantMap{{"what", "Failure"}, {"details", ""}})}},
         R"({"error":{"details":"","what":"Failure"}})"},
        {{{"list", VariantList{Variant(1u), Variant("x"), Variant(true), Variant(), VariantMap{},
                               VariantList{Variant(2ull)}}}},
         R"({"list":[1,"x",true,null,{},[2]]})"},
        {{{"outer", VariantMap{{"inner", VariantMap{{"k", "v"}}}}}}, R"({"outer":{"inner":{"k":"v"}}})"},
        {{{"ref", W4::BaseAPIPtr()}}, R"({"ref":null})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(W4::Json::encode(c.map), c.json);
}

TEST(JsonTest, EncodeEscapesTexts) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a/b", R"("a\/b")"},
        {"\xC3\xA9", R"("\u00e9")"},
        {"\xE2\x82\xAC", R"("\u20ac")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
        {"\x1F\xC3\xA9", R"("<31>\u00e9")"},
        {"\xC3\xA9\x1F", R"("\u00e9<31>")"},
        {"\t", R"("\t")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {"\x0B", R"("\u000b")"},
        {"\"\\", R"("\"\\")"},
        {std::string("\x00\x01", 2), R"("<0><1>")"},
        {"\x7F~ ", R"("<127>~ ")"},
        {"a\xC3\xA9" "b\xC3\xA9", R"("a\u00e9b\u00e9")"},
    };
    // Each text is the value of key "t", and streaming c.second names the failing case.
    for (const auto& c : cases)
        EXPECT_EQ(W4::Json::encode({{"t", c.first}}), R"({"t":)" + c.second + "}") << c.second;
}

TEST(JsonTest, EncodeEscapesKeysLikeTexts) {
    EXPECT_EQ(W4::Json::encode({{"a\"b", true}}), R"({"a\"b":true})");
    EXPECT_EQ(W4::Json::encode({{"\xC3\xA9", true}}), R"({"\u00e9":true})");
}

// Text from peers and devices is not always UTF-8: each byte that does not
// begin a well-formed sequence is written as U+FFFD, in texts and keys alike.
TEST(JsonTest, EncodeWritesBytesThatAreNotUtf8AsReplacementCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\xC3", R"(\ufffd)"},                                // truncated at the end
        {"\xC3x", R"(\ufffdx)"},                              // truncated before an ASCII byte
        {"\xC3\xC3\xA9", R"(\ufffd\u00e9)"},                   // truncated before another sequence
        {"\xA9", R"(\ufffd)"},                                // stray continuation byte
        {"\xC3\xA9\xA9", R"(\u00e9\ufffd)"},                   // one continuation byte too many
        {"\xC0\xAF", R"(\ufffd\ufffd)"},                        // overlong
        {"\xC1\xBF", R"(\ufffd\ufffd)"},                        // overlong
        {"\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},                // overlong
        {"\xF0\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},        // overlong
        {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},                // encoded surrogate
        {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},        // above U+10FFFF
        {"\xF5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},        // lead byte 0xF5
        {"\xFF", R"(\ufffd)"},
        {"Ren\xE9" "e <r@x>", R"(Ren\ufffde <r@x>)"},         // Latin-1
        {"\xE9\xC3\xA9\x1F", R"(\ufffd\u00e9<31>)"},
    };
    // Every case is checked as a value, as a key and as a list element, so all three writing paths
    // must replace bytes the same way.
    for (const auto& c : cases) {
        EXPECT_EQ(W4::Json::encode({{"t", c.first}}), R"({"t":")" + c.second + "\"}") << c.second;
        EXPECT_EQ(W4::Json::encode({{c.first, true}}), R"({")" + c.second + "\":true}") << c.second;
        EXPECT_EQ(W4::Json::encode({{"l", VariantList{Variant(c.first)}}}), R"({"l":[")" + c.second + "\"]}")
            << c.second;
    }
}

// The encoded pointer yields the object's id, which for Root is its apiType.
TEST(JsonTest, EncodeWritesObjectReferenceAsItsId) {
    const boost::shared_ptr<Root> root = boost::make_shared<Root>();
    root->registerSelf();
    EXPECT_EQ(W4::Json::encode({{"r", W4::BaseAPIPtr(root)}}), R"({"r":"softphone"})");
}

// Decoded values are shown through the writer: texts come out quoted.
TEST(JsonTest, DecodeTurnsScalarsIntoTextsAndWords) {
    // Numbers keep their source spelling as texts, so -1.5e3 is not normalised. Booleans and null
    // stay typed, while their quoted spellings stay texts. [1,2,3] becomes {"":"3"} because each
    // element overwrites the same empty key, and duplicate object keys keep the last value. A
    // top-level array behaves like an array value, a top-level scalar gives an empty map, and
    // surrounding whitespace is ignored.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"a":"TRUE"})", R"({"a":"TRUE"})"},
        {R"({"a":true,"b":false,"c":"False","d":"tRuE","e":"true"})",
         R"({"a":true,"b":false,"c":"False","d":"tRuE","e":"true"})"},
        {R"({"a":5060})", R"({"a":"5060"})"},
        {R"({"a":"5060"})", R"({"a":"5060"})"},
        {R"({"a":-1.5e3})", R"({"a":"-1.5e3"})"},
        {R"({"a":[1,2,3]})", R"({"a":{"":"3"}})"},
        {R"({"a":[]})", R"({"a":{}})"},
        {R"({"a":{}})", R"({"a":{}})"},
        {R"({"a":""})", R"({"a":""})"},
        {R"({"a":[""]})", R"({"a":{"":""}})"},
        {R"({"a":null,"b":"NULL","c":"null"})", R"({"a":null,"b":"NULL","c":"null"})"},
        {R"({"a":[true,"false"],"b":[null]})", R"({"a":{"":"false"},"b":{"":null}})"},
        {R"({"a":"x","a":"y"})", R"({"a":"y"})"},
        {R"({"b":1,"a":{"c":[{"d":"e"}]}})", R"({"a":{"c":{"":{"d":"e"}}},"b":"1"})"},
        {R"({"a":"\u00e9\ud83d\ude00\/\t"})", R"({"a":"\u00e9\ud83d\ude00\/\t"})"},
        {R"([1,2])", R"({"":"2"})"},
        {"5", "{}"},
        {R"("x")", "{}"},
        {" { \"a\" : \"b\" } ", R"({"a":"b"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(W4::Json::encode(W4::Json::decode(c.first)), c.second) << c.first;
}

TEST(JsonTest, DecodeGivesTypedValues) {
    const VariantMap map =
        W4::Json::decode(R"({"n":null,"t":"TRUE","s":"\u00e9","i":7,"b":true,"e":"","o":{},"a":[]})");
    EXPECT_EQ(map.at("n").type(), typeid(boost::none_t));
    EXPECT_EQ(map.at("b").type(), typeid(bool));
    EXPECT_EQ(W4::Util::getFieldAs<std::string>(map, "t"), std::string("TRUE"));
    EXPECT_EQ(W4::Util::getFieldAs<std::string>(map, "e"), std::string());
    EXPECT_EQ(map.at("o").type(), typeid(VariantMap));
    EXPECT_EQ(map.at("a").type(), typeid(VariantMap));
    EXPECT_EQ(W4::Util::getFieldAs<std::string>(map, "s"), std::string("\xC3\xA9"));
    EXPECT_EQ(W4::Util::getFieldAs<std::string>(map, "i"), std::string("7"));
    EXPECT_EQ(W4::Util::getFieldAs<unsigned int>(map, "i"), 7u);
}

TEST(JsonTest, DecodeRaisesParserErrors) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "<unspecified file>(1): expected value"},
        {R"({"a":})", "<unspecified file>(1): expected value"},
        {"{\n\"a\":}", "<unspecified file>(2): expected value"},
        {R"({"a":nul})", "<unspecified file>(1): expected 'null'"},
        {"{\"a\":\"\xC3\"}", "<unspecified file>(1): invalid code sequence"},
        // Only well-formed UTF-8 is read: no overlong forms, surrogates or
        // code points above U+10FFFF, in strings or anywhere else.
        {"{\"id\":\"\xC0\xAF\"}", "<unspecified file>(1): invalid code sequence"},
        {"{\"id\":\"\xC1\xBF\"}", "<unspecified file>(1): invalid code sequence"},
        {"{\"id\":\"\xE0\x80\xAF\"}", "<unspecified file>(1): invalid code sequence"},
        {"{\"id\":\"\xED\xA0\x80\"}", "<unspecified file>(1): invalid code sequence"},
        {"{\"id\":\"\xF4\x90\x80\x80\"}", "<unspecified file>(1): invalid code sequence"},
        {"{\"id\":\"\xF5\x80\x80\x80\"}", "<unspecified file>(1): invalid code sequence"},
        {"{\"\xE9\":1}", "<unspecified file>(1): invalid code sequence"},
        {"{\n\n\"a\":\"\xA9\"}", "<unspecified file>(3): invalid code sequence"},
        {R"({"a":"\ud800"})", "<unspecified file>(1): invalid codepoint, stray high surrogate"},
        {R"({"a":"\udc00"})", "<unspecified file>(1): invalid codepoint, stray low surrogate"},
    };
    for (const auto& c : cases) {
        // A missing exception is reported as a failure rather than passing silently.
        try {
            W4::Json::decode(c.first);
            ADD_FAILURE() << "no failure for " << c.first;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.second);
        }
    }
}

// Objects and lists nested deeper than MaxDepth are refused before they are
// parsed, whatever their mix and whether or not the text is well formed;
// brackets inside strings do not count.
TEST(JsonTest, DecodeRefusesNestingDeeperThanAnyRequest) {
    // Builds depth copies of open followed by depth copies of close.
    const auto nested = [](unsigned depth, const std::string& open, const std::string& close) {
        std::string text;
        for (unsigned i = 0; i < depth; ++i)
            text += open;
        for (unsigned i = 0; i < depth; ++i)
            text += close;
        return text;
    };
    // The outer object counts as one level, so MaxDepth-1 arrays inside reach exactly MaxDepth and
    // are accepted, while MaxDepth arrays inside are refused.
    const std::string deepest = "{\"a\":" + nested(W4::Json::MaxDepth - 1, "[", "]") + "}";
    EXPECT_NO_THROW(W4::Json::decode(deepest));
    // All 4000 bracket characters, and the escaped quote before the final bracket, lie inside one
    // string. The depth scan must therefore follow string escapes and ignore them all.
    EXPECT_NO_THROW(W4::Json::decode("{\"a\":\"" + nested(2000, "[{", "}]") + "\\\"[\"}"));
    // The refused texts include an unbalanced one with no closing brackets and a request-shaped
    // message with deep args. All of them get the nesting message rather than a parse error.
    const std::vector<std::string> refused{
        "{\"a\":" + nested(W4::Json::MaxDepth, "[", "]") + "}",
        "{\"a\":" + nested(W4::Json::MaxDepth, "{\"b\":", "}") + "}",
        "{\"a\":" + nested(1600, "[", "]") + "}",
        "{\"a\":" + std::string(4000, '['),
        R"({"id":"1","hostId":"h","request":{"objectId":"softphone","attrName":"setLogLevel","verb":"post","args":)" +
            nested(1600, "{\"x\":", "}") + "}}",
    };
    for (const auto& text : refused) {
        try {
            W4::Json::decode(text);
            ADD_FAILURE() << "no failure for " << text.substr(0, 80);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "<unspecified file>(1): nesting too deep") << text.substr(0, 80);
        }
    }
}

} // namespace
