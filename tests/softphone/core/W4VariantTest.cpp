/*
 * Tests how W4 Variant values are read and converted. getFieldAs looks up a key in a VariantMap
 * and returns boost::none when the key is missing or the held value does not fit the asked type.
 * convert_variant throws instead, and each failure it throws is expected to be a std::bad_cast.
 * The expectFields helper runs a table of cases through one map so that each case is reported by
 * its index. The last tests check that can_be_type reports without throwing, and that copying a
 * map copies its nested maps and lists.
 */
#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include <stdexcept>
#include <typeinfo>

#include "W4BaseAPI.h"
#include "W4Variant.h"

namespace {

using W4::Variant;
using W4::VariantList;
using W4::VariantMap;
using W4::Util::getFieldAs;

// One row of a table: the value stored under the key, and what getFieldAs should return, where
// none means no usable value.
template <typename T>
struct FieldCase {
    Variant value;
    boost::optional<T> expected;
};

template <typename T>
void expectFields(const std::vector<FieldCase<T>>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
        // A fresh map per case, so no case can see another's value.
        const VariantMap map{{"key", cases[i].value}};
        EXPECT_EQ(getFieldAs<T>(map, "key"), cases[i].expected) << "case " << i;
    }
}

// Text is parsed strictly: a sign and leading zeros are taken, but spaces, a fraction, an
// exponent, or an empty or bare sign are not. Values above 4294967295 and negatives are refused,
// except "-0", which reads as 0. A held bool or unsigned long long is refused too.
TEST(VariantTest, UnsignedIntFieldReadsHeldNumberOrDecimalText) {
    expectFields<unsigned int>({
        {Variant(7u), 7u},
        {Variant("4294967295"), 4294967295u},
        {Variant("4294967296"), boost::none},
        {Variant("-1"), boost::none},
        {Variant("-0"), 0u},
        {Variant("+12"), 12u},
        {Variant("007"), 7u},
        {Variant(" 1"), boost::none},
        {Variant("1 "), boost::none},
        {Variant("1.0"), boost::none},
        {Variant("1e3"), boost::none},
        {Variant(""), boost::none},
        {Variant("-"), boost::none},
        {Variant("+"), boost::none},
        {Variant(true), boost::none},
        {Variant(7ull), boost::none},
        {Variant(), boost::none},
    });
}

// Only the text "0" or "1", with an optional sign, or a held bool counts as a bool. "2" and "true"
// give none, and so does a held unsigned int.
TEST(VariantTest, BoolFieldReadsHeldBooleanOrZeroOrOne) {
    expectFields<bool>({
        {Variant("1"), true},
        {Variant("0"), false},
        {Variant("-0"), false},
        {Variant("+1"), true},
        {Variant("2"), boost::none},
        {Variant(true), true},
        {Variant(false), false},
        {Variant("true"), boost::none},
        {Variant(1u), boost::none},
    });
}

// A held unsigned int is refused even when 5060 would fit in an unsigned short.
TEST(VariantTest, UnsignedShortFieldReadsOnlyText) {
    expectFields<unsigned short>({
        {Variant("65535"), static_cast<unsigned short>(65535)},
        {Variant("65536"), boost::none},
        {Variant("5060"), static_cast<unsigned short>(5060)},
        {Variant(5060u), boost::none},
    });
}

TEST(VariantTest, StringFieldReadsOnlyHeldText) {
    expectFields<std::string>({
        {Variant("x"), std::string("x")},
        {Variant(5u), boost::none},
        {Variant(boost::none), boost::none},
        {Variant(true), boost::none},
    });
    // An empty map gives none for any key, like a stored value of the wrong type.
    EXPECT_EQ(getFieldAs<std::string>(VariantMap{}, "missing"), boost::none);
}

TEST(VariantTest, MapFieldIsNotReadFromOptionalMapOrList) {
    // The JsError wrapping a map and the empty list both sit beside a real map, to show that
    // neither one passes for a map.
    const VariantMap map{{"map", VariantMap{{"a", "b"}}},
                         {"optional", W4::JsError(VariantMap{})},
                         {"list", VariantList{}}};
    ASSERT_TRUE(getFieldAs<VariantMap>(map, "map"));
    EXPECT_EQ(getFieldAs<VariantMap>(map, "map")->size(), 1u);
    EXPECT_FALSE(getFieldAs<VariantMap>(map, "optional"));
    EXPECT_FALSE(getFieldAs<VariantMap>(map, "list"));
}

// When the asked type is Variant, any stored value is returned as it is, even an empty one or
// boost::none. Only a missing key gives none.
TEST(VariantTest, VariantFieldIsPresentForEmptyAndNullValues) {
    const VariantMap map{{"empty", Variant()}, {"null", Variant(boost::none)}};
    const auto empty = getFieldAs<Variant>(map, "empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    const auto null = getFieldAs<Variant>(map, "null");
    ASSERT_TRUE(null);
    EXPECT_EQ(null->type(), typeid(boost::none_t));
    EXPECT_FALSE(getFieldAs<Variant>(map, "missing"));
}

// A default-built JsError still makes the Variant non-empty, and its type is JsError.
TEST(VariantTest, AbsentOptionalMapIsHeldNotEmpty) {
    const Variant value(W4::JsError{});
    EXPECT_FALSE(value.empty());
    EXPECT_EQ(value.type(), typeid(W4::JsError));
}

TEST(VariantTest, ConversionFailuresAreBadCastsNotRuntimeErrors) {
    using W4::convert_variant;
    using W4::type_spec;
    // Text one above 9223372036854775807 fails even though the target is unsigned long long.
    EXPECT_THROW(convert_variant(Variant("9223372036854775808"), type_spec<unsigned long long>()),
                 boost::bad_lexical_cast);
    EXPECT_EQ(convert_variant(Variant("9223372036854775807"), type_spec<unsigned long long>()),
              9223372036854775807ull);
    EXPECT_EQ(convert_variant(Variant("-0"), type_spec<unsigned long long>()), 0ull);
    // A held number is never widened: an unsigned int asked for as unsigned long long is a
    // bad_any_cast.
    EXPECT_THROW(convert_variant(Variant(1u), type_spec<unsigned long long>()), boost::bad_any_cast);
    EXPECT_THROW(convert_variant(Variant(true), type_spec<unsigned int>()), boost::bad_any_cast);
    EXPECT_THROW(convert_variant(Variant("-1"), type_spec<unsigned int>()),
                 boost::numeric::negative_overflow);
    EXPECT_THROW(convert_variant(Variant("2"), type_spec<bool>()), boost::numeric::positive_overflow);
    EXPECT_THROW(convert_variant(Variant(VariantList{}), type_spec<VariantMap>()),
                 boost::bad_any_cast);

    // These four inputs stand for four kinds of failure: a held bool, text that is not a number, a
    // negative, and an overflow.
    const std::vector<Variant> failing{Variant(true), Variant("x"), Variant("-1"), Variant("99999999999")};
    for (const Variant& value : failing) {
        // std::runtime_error is caught first, so an exception that derived from both it and
        // std::bad_cast would still be reported as a failure.
        try {
            convert_variant(value, type_spec<unsigned int>());
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error&) {
            ADD_FAILURE() << "a runtime error";
        } catch (const std::bad_cast&) {
        }
    }
}

// can_be_type answers true or false where convert_variant would throw. For example, the text "yes"
// gives false for bool.
TEST(VariantTest, CanBeTypeNeverRaises) {
    EXPECT_FALSE(Variant().can_be_type<bool>());
    EXPECT_FALSE(Variant("yes").can_be_type<bool>());
    EXPECT_TRUE(Variant("1").can_be_type<bool>());
    EXPECT_TRUE(Variant().can_be_type<Variant>());
    EXPECT_TRUE(Variant(VariantList{}).can_be_type<VariantList>());
}

// Reassigning entries in the copy must leave source's inner map and list as they were.
TEST(VariantTest, CopiesAreDeepExceptObjectReferences) {
    VariantMap source{{"inner", VariantMap{{"a", "1"}}}, {"list", VariantList{Variant("x")}}};
    VariantMap copy = source;
    copy["inner"] = VariantMap{{"a", "2"}};
    copy["list"] = VariantList{};
    EXPECT_EQ(getFieldAs<std::string>(*getFieldAs<VariantMap>(source, "inner"), "a"), std::string("1"));
    EXPECT_EQ(getFieldAs<VariantList>(source, "list")->size(), 1u);

    struct Object : W4::BaseAPI {
        std::string apiType() const override { return "object"; }
    };
    const W4::BaseAPIPtr object(new Object);
    // A copy of a Variant that holds a BaseAPIPtr still gives back the same pointer, so the object
    // is shared and not cloned.
    const Variant reference(object);
    const Variant referenceCopy = reference;
    EXPECT_EQ(W4::convert_variant(referenceCopy, W4::type_spec<W4::BaseAPIPtr>()), object);
}

} // namespace
