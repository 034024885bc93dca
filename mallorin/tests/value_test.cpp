#include <mallorin/value.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "failure.hpp"

using mallorin::Dict;
using mallorin::Kind;
using mallorin::List;
using mallorin::Tuple;
using mallorin::Value;
using mallorin::testing::failsWith;
using mallorin::testing::Failure;

TEST(ValueTest, KindsAndPrintedForms) {
    struct Case {
        Value value;
        Kind kind;
        const char* kindName;
        const char* repr;
    };
    const Case cases[] = {
        {Value(), Kind::Empty, "NoneType", "None"},
        {nullptr, Kind::Empty, "NoneType", "None"},
        {true, Kind::Boolean, "bool", "True"},
        {std::int8_t{-3}, Kind::Integer, "int", "-3"},
        {std::numeric_limits<std::int64_t>::min(), Kind::Integer, "int", "-9223372036854775808"},
        {2.0, Kind::Float, "float", "2.0"},
        {0.1, Kind::Float, "float", "0.1"},
        {1e300, Kind::Float, "float", "1e+300"},
        {"it's", Kind::Text, "str", "\"it's\""},
        {std::string("a'\"\\\n"), Kind::Text, "str", "'a\\'\"\\\\\\n'"},
        {List{1, "a"}, Kind::List, "list", "[1, 'a']"},
        {Tuple{1}, Kind::Tuple, "tuple", "(1,)"},
        {Tuple{}, Kind::Tuple, "tuple", "()"},
        {Dict{{"k", List{}}, {2, Value()}}, Kind::Dict, "dict", "{'k': [], 2: None}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repr);
        EXPECT_EQ(c.value.kind(), c.kind);
        EXPECT_EQ(c.value.kindName(), c.kindName);
        EXPECT_EQ(c.value.repr(), c.repr);
    }
    EXPECT_EQ(Value("text").str(), "text");
    EXPECT_EQ(Value(3).str(), "3");
}

TEST(ValueTest, Equality) {
    struct Case {
        const char* what;
        Value a;
        Value b;
        bool equal;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"an integer and a double of equal value are different", 1, 1.0, false},
        {"a boolean and an integer are different", true, 1, false},
        {"a list and a tuple are different", List{1}, Tuple{1}, false},
        {"NaN equals nothing, itself included", nan, nan, false},
        {"empty values are equal", Value(), nullptr, true},
        {"dictionaries in another order are equal", Dict{{"a", 1}, {"b", 2}},
         Dict{{"b", 2}, {"a", 1}}, true},
        {"dictionaries with another value differ", Dict{{"a", 1}}, Dict{{"a", 2}}, false},
        {"dictionaries with an extra key differ", Dict{{"a", 1}}, Dict{{"a", 1}, {"b", 1}}, false},
        {"lists compare element by element, in order", List{1, 2}, List{2, 1}, false},
        {"nested values compare deeply", List{Dict{{"k", Tuple{1, "x"}}}},
         List{Dict{{"k", Tuple{1, "x"}}}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

TEST(ValueTest, CopiesAreDeep) {
    Value original = List{Dict{{"k", List{1}}}};
    Value copy = original;
    copy.asList()[0].asDict().at("k").asList().push_back(2);
    EXPECT_EQ(original, Value(List{Dict{{"k", List{1}}}}));
    EXPECT_EQ(copy, Value(List{Dict{{"k", List{1, 2}}}}));
}

TEST(ValueTest, Iteration) {
    struct Case {
        const char* what;
        Value value;
        List elements;
    };
    const Case cases[] = {
        {"a text yields its code points", "aé€😀", List{"a", "é", "€", "😀"}},
        {"a byte that starts no sequence comes out alone", std::string("a\xff"),
         List{"a", std::string("\xff")}},
        {"a cut sequence comes out byte by byte", std::string("\xe2\x82"),
         List{std::string("\xe2"), std::string("\x82")}},
        {"an overlong form is no character", std::string("\xc0\x80"),
         List{std::string("\xc0"), std::string("\x80")}},
        {"a surrogate is no character", std::string("\xed\xa0\x80"),
         List{std::string("\xed"), std::string("\xa0"), std::string("\x80")}},
        {"the empty text", "", List{}},
        {"a list", List{1, List{2}}, List{1, List{2}}},
        {"a tuple", Tuple{"x", 2}, List{"x", 2}},
        {"a dictionary yields its keys in insertion order", Dict{{"b", 1}, {"a", 2}, {3, 4}},
         List{"b", "a", 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.value.isIterable());
        EXPECT_EQ(c.value.elements(), c.elements);
    }
    for (const Value& value : {Value(), Value(1), Value(1.5), Value(false)}) {
        SCOPED_TRACE(value.repr());
        EXPECT_FALSE(value.isIterable());
        EXPECT_TRUE(failsWith([&value] { value.elements(); }, Failure::Type,
                              "'" + std::string(value.kindName()) + "' object is not iterable"));
    }
}

TEST(ValueTest, Dictionaries) {
    Dict d{{"a", 1}, {"b", 2}, {"a", 3}};
    // A repeated key in the initializer keeps its first position and takes the last value.
    EXPECT_EQ(Value(d).repr(), "{'a': 3, 'b': 2}");

    d.set("b", 20);
    d.set("c", 30);
    EXPECT_EQ(Value(d).repr(), "{'a': 3, 'b': 20, 'c': 30}");
    EXPECT_EQ(d.pop("b"), Value(20));
    EXPECT_EQ(d.pop("b"), std::nullopt);
    EXPECT_EQ(d.keys(), (List{"a", "c"}));
    EXPECT_FALSE(d.contains(3.0));
    EXPECT_TRUE(failsWith([&d] { d.at("zz"); }, Failure::Key, "'zz'"));
}

TEST(ValueTest, Failures) {
    struct Case {
        const char* what;
        std::function<void()> action;
        Failure kind;
        std::string message;
    };
    const Case cases[] = {
        {"the content of another kind", [] { Value(1).asList(); }, Failure::Type,
         "expected a 'list', got a 'int'"},
        {"a number that is no number", [] { Value("1").toDouble(); }, Failure::Type,
         "expected a number, got a 'str'"},
        {"an integer that is no integer", [] { Value(1.0).toInteger(); }, Failure::Type,
         "expected an integer, got a 'float'"},
        {"an unsigned value beyond 64-bit signed",
         [] { Value(std::numeric_limits<std::uint64_t>::max()); }, Failure::Arithmetic,
         "integer out of the 64-bit range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(failsWith(c.action, c.kind, c.message));
    }
    EXPECT_EQ(Value(true).toInteger(), 1);
    EXPECT_EQ(Value(std::uint64_t{9223372036854775807U}).asInt(),
              std::numeric_limits<std::int64_t>::max());
}
