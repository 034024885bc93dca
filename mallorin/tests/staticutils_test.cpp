#include <mallorin/mallorin.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "failure.hpp"

using mallorin::Dict;
using mallorin::Kind;
using mallorin::List;
using mallorin::Singleton;
using mallorin::StaticUtils;
using mallorin::Tuple;
using mallorin::Value;
using mallorin::testing::failsWith;
using mallorin::testing::Failure;

namespace staticutils_test {

class Base : public Singleton {
    MALLORIN_SINGLETON(Base, Singleton, "staticutils_test")
  protected:
    Base() = default;
};
class Derived final : public Base {
    MALLORIN_SINGLETON(Derived, Base, "staticutils_test")
    Derived() = default;
};

struct Shape {
    virtual ~Shape() = default;
};
struct Circle : Shape {};

}  // namespace staticutils_test

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double EPSILON = std::numeric_limits<double>::epsilon();
constexpr std::int64_t INT64_MIN_VALUE = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();

struct Row {
    const char* what;
    Value input;
    Value expected;
};

struct FailureRow {
    const char* what;
    std::function<void()> action;
    Failure kind;
    std::optional<std::string> message;
};

void expectFailures(std::initializer_list<FailureRow> rows) {
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_TRUE(failsWith(row.action, row.kind, row.message));
    }
}

Tuple line(double x0, double y0, double x1, double y1) {
    return Tuple{Tuple{x0, y0}, Tuple{x1, y1}};
}

}  // namespace

TEST(StaticUtilsTest, Round) {
    const Row rows[] = {
        {"nested sequences keep their kinds", List{1.5, Tuple{2.5, -0.5}}, List{2, Tuple{3, -1}}},
        {"an integer comes back unchanged", 7, 7},
        {"the largest double below one half is no tie", 0.49999999999999994, 0},
        {"2^52 + 1 is exact: adding one half first would give 2^52 + 2", 4503599627370497.0,
         4503599627370497},
        {"a tie goes away from zero", 2.5, 3},
        {"a negative tie too", -2.5, -3},
        {"one half", 0.5, 1},
        {"minus one half", -0.5, -1},
        {"no negative zero", -0.4, 0},
        {"-2^63 fits", -9223372036854775808.0, INT64_MIN_VALUE},
        {"a boolean counts as an integer", true, 1},
        {"a dictionary gives its keys rounded, as a list", Dict{{1.5, "a"}, {-7, "b"}},
         List{2, -7}},
        {"a text is read exactly as written", "2.4999999999999999999", 2},
        {"a text tie", "2.5", 3},
        {"a text negative tie", "-0.5", -1},
        {"white space around a text is ignored", "  12.5e-1\n", 1},
        {"an exponent", "1e3", 1000},
        {"a fraction without integer digits", ".5", 1},
        {"integer digits without a fraction", "7.", 7},
        {"a tiny text", "-0.0000001", 0},
        {"zero with a huge exponent", "0e999999999999999999", 0},
        {"a tiny exponent", "5e-999999999999999999", 0},
        {"the largest integer as text", "9223372036854775807", INT64_MAX_VALUE},
        {"the smallest integer as text", "-9223372036854775808.4", INT64_MIN_VALUE},
        {"digits beyond double precision count", "9007199254740993.5", 9007199254740994},
        {"texts inside sequences", Tuple{"1.5", List{"-2.5"}}, Tuple{2, List{-3}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(StaticUtils::round(row.input), row.expected);
    }

    expectFailures({
        {"NaN", [] { StaticUtils::round(NaN); }, Failure::Value, std::nullopt},
        {"infinity", [] { StaticUtils::round(INF); }, Failure::Arithmetic, std::nullopt},
        {"minus infinity inside a list",
         [] {
             StaticUtils::round(List{1, -INF});
         },
         Failure::Arithmetic, std::nullopt},
        {"2^63 does not fit", [] { StaticUtils::round(9223372036854775808.0); },
         Failure::Arithmetic, "integer out of the 64-bit range"},
        {"a text beyond 64 bits", [] { StaticUtils::round("9223372036854775807.5"); },
         Failure::Arithmetic, "integer out of the 64-bit range"},
        {"a text beyond 64 bits by its exponent", [] { StaticUtils::round("1e19"); },
         Failure::Arithmetic, "integer out of the 64-bit range"},
        {"a word", [] { StaticUtils::round("abc"); }, Failure::Arithmetic,
         "invalid decimal number 'abc'"},
        {"an empty text", [] { StaticUtils::round(""); }, Failure::Arithmetic, std::nullopt},
        {"two points", [] { StaticUtils::round("1.2.3"); }, Failure::Arithmetic, std::nullopt},
        {"an exponent without digits", [] { StaticUtils::round("1e"); }, Failure::Arithmetic,
         std::nullopt},
        {"a sign alone", [] { StaticUtils::round("-"); }, Failure::Arithmetic, std::nullopt},
        {"an infinite text", [] { StaticUtils::round("-Infinity"); }, Failure::Arithmetic,
         std::nullopt},
        {"a NaN text", [] { StaticUtils::round("nan"); }, Failure::Value, std::nullopt},
        {"an empty value", [] { StaticUtils::round(Value()); }, Failure::Type, std::nullopt},
        {"an empty value inside a list",
         [] {
             StaticUtils::round(List{1, Value()});
         },
         Failure::Type, std::nullopt},
    });
}

TEST(StaticUtilsTest, GetPlaces) {
    const Row rows[] = {
        {"one digit", 5, 1},
        {"two digits", 10, 2},
        {"only the integer part counts", 99.9, 2},
        {"the sign does not count", -123, 3},
        {"zero", 0, 0},
        {"negative zero", -0.0, 0},
        {"an empty value", Value(), 0},
        {"an empty text", "", 0},
        {"a boolean counts as an integer", true, 1},
        {"false is zero", false, 0},
        {"below one", 0.5, 0},
        {"below one tenth", 0.05, -1},
        {"one thousandth", 0.001, -2},
        {"a tuple gives a list", Tuple{5, 10}, List{1, 2}},
        {"nested sequences give nested lists", List{List{5}, Tuple{100}}, List{List{1}, List{3}}},
        {"a dictionary gives its keys' places", Dict{{10, "x"}}, List{2}},
        {"9999999999999999 becomes 10^16 in double precision", 9999999999999999, 17},
        {"the largest double", std::numeric_limits<double>::max(), 309},
        {"the smallest double", std::numeric_limits<double>::denorm_min(), -323},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(StaticUtils::getPlaces(row.input), row.expected);
    }

    expectFailures({
        {"NaN", [] { StaticUtils::getPlaces(NaN); }, Failure::Value, std::nullopt},
        {"infinity", [] { StaticUtils::getPlaces(-INF); }, Failure::Arithmetic, std::nullopt},
        {"a non-empty text", [] { StaticUtils::getPlaces("5"); }, Failure::Type, std::nullopt},
        {"a non-empty text inside a list",
         [] {
             StaticUtils::getPlaces(List{5, "x"});
         },
         Failure::Type, std::nullopt},
    });
}

TEST(StaticUtilsTest, GetIntersection) {
    struct IntersectionRow {
        const char* what;
        Value line1;
        Value line2;
        Tuple expected;
    };
    const IntersectionRow rows[] = {
        {"two diagonals", line(0, 0, 2, 2), line(0, 2, 2, 0), Tuple{1, 1}},
        {"2.5 rounds away from zero", line(0, 0, 1, 1), line(0, 5, 5, 0), Tuple{3, 3}},
        {"-2.5 rounds away from zero", line(0, 0, 1, 1), line(0, -5, -5, 0), Tuple{-3, -3}},
        {"slopes exactly the epsilon apart still intersect", line(0, 0, 1, 1),
         line(0, 0, 1, 1 + EPSILON), Tuple{0, 0}},
        {"points given as lists, coordinates as integers and booleans",
         List{List{0, 0}, List{2, 2}}, Tuple{Tuple{false, 2}, Tuple{2, true}}, Tuple{1, 1}},
    };
    for (const IntersectionRow& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(StaticUtils::getIntersection(row.line1, row.line2), row.expected);
    }

    expectFailures({
        {"parallel lines", [] { StaticUtils::getIntersection(line(0, 0, 1, 1), line(0, 1, 1, 2)); },
         Failure::Value, ""},
        {"slopes closer than the epsilon",
         [] { StaticUtils::getIntersection(line(0, 0, 1, 1), line(0, 0, 1, 1 - EPSILON / 2)); },
         Failure::Value, ""},
        {"a vertical first line",
         [] { StaticUtils::getIntersection(line(1, 0, 1, 5), line(0, 0, 1, 1)); },
         Failure::Arithmetic, "division by zero"},
        {"a vertical second line",
         [] { StaticUtils::getIntersection(line(0, 0, 1, 1), line(3, 0, 3, 1)); },
         Failure::Arithmetic, "division by zero"},
        {"the first line is examined first: vertical beats a malformed second line",
         [] { StaticUtils::getIntersection(line(1, 0, 1, 5), "no line"); }, Failure::Arithmetic,
         "division by zero"},
        {"vertical and parallel at once: the vertical line is found first",
         [] { StaticUtils::getIntersection(line(2, 0, 2, 1), line(4, 0, 4, 1)); },
         Failure::Arithmetic, "division by zero"},
        {"an intersection beyond 64 bits: slopes 0 and 2^-52, intercepts 0 and 4096",
         [] { StaticUtils::getIntersection(line(0, 0, 1, 0), line(0, 4096, 0x1p52, 4097)); },
         Failure::Arithmetic, std::nullopt},
        {"a point with three coordinates",
         [] {
             StaticUtils::getIntersection(Tuple{Tuple{0, 0, 0}, Tuple{1, 1}}, line(0, 1, 1, 0));
         },
         Failure::Value, std::nullopt},
        {"a coordinate that is no number",
         [] {
             StaticUtils::getIntersection(Tuple{Tuple{"0", 0}, Tuple{1, 1}}, line(0, 1, 1, 0));
         },
         Failure::Type, std::nullopt},
    });
}

TEST(StaticUtilsTest, FindKeyInDictionaryAndIndexDictionary) {
    struct FindRow {
        const char* what;
        Dict dictionary;
        Value key;
        Tuple expected;
    };
    const FindRow rows[] = {
        {"an outer match comes before the one inside its value", Dict{{"a", Dict{{"a", 1}}}}, "a",
         Tuple{Tuple{}, Tuple{"a"}}},
        {"dictionaries in lists are searched one level deep only",
         Dict{{"x", List{Dict{{"y", 1}}, 5, List{Dict{{"y", 2}}}, Dict{{"y", 3}}}}}, "y",
         Tuple{Tuple{"x", 0}, Tuple{"x", 3}}},
        {"a key that does not occur", Dict{{"a", Dict{{"b", 1}}}}, "z", Tuple{}},
        {"tuples are not entered", Dict{{"t", Tuple{Dict{{"k", 1}}}}, {"k", 2}}, "k",
         Tuple{Tuple{}}},
        {"walks follow insertion order",
         Dict{{"k", Dict{{"z", Dict{{"k", 1}}}}}, {"w", Dict{{"k", 2}}}}, "k",
         Tuple{Tuple{}, Tuple{"k", "z"}, Tuple{"w"}}},
        {"keys of any kind", Dict{{1, Dict{{2, Dict{{"k", 0}}}}}}, "k", Tuple{Tuple{1, 2}}},
        {"an integer key and a double key are different keys", Dict{{1, "a"}}, 1.0, Tuple{}},
    };
    for (const FindRow& row : rows) {
        SCOPED_TRACE(row.what);
        const Tuple paths = StaticUtils::findKeyInDictionary(row.dictionary, row.key);
        EXPECT_EQ(paths, row.expected);
        // Every path leads to a dictionary that holds the key.
        const Value root = row.dictionary;
        for (const Value& path : paths) {
            EXPECT_TRUE(StaticUtils::indexDictionary(root, path).asDict().contains(row.key));
        }
    }
}

TEST(StaticUtilsTest, IndexDictionary) {
    Value root = Dict{{"a", List{10, Dict{{"b", "deep"}}, Tuple{7, 8}}}, {3, "three"}};
    EXPECT_EQ(&StaticUtils::indexDictionary(root, Tuple{}), &root);

    const Row rows[] = {
        {"keys and list indices", Tuple{"a", 1, "b"}, "deep"},
        {"a negative index counts from the end", Tuple{"a", -3}, 10},
        {"a tuple element", Tuple{"a", 2, -1}, 8},
        {"a path given as a list", List{3}, "three"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(StaticUtils::indexDictionary(root, row.input), row.expected);
    }

    // The non-const form reaches the element itself.
    StaticUtils::indexDictionary(root, Tuple{"a", 0}) = 11;
    EXPECT_EQ(StaticUtils::indexDictionary(root, Tuple{"a", 0}), Value(11));

    expectFailures({
        {"a missing key",
         [&root] {
             StaticUtils::indexDictionary(root, Tuple{"a", 1, "c"});
         },
         Failure::Key, "'c'"},
        {"an index beyond the end",
         [&root] {
             StaticUtils::indexDictionary(root, Tuple{"a", 3});
         },
         Failure::Index, std::nullopt},
        {"an index before the start",
         [&root] {
             StaticUtils::indexDictionary(root, Tuple{"a", -4});
         },
         Failure::Index, std::nullopt},
        {"a text index into a list",
         [&root] {
             StaticUtils::indexDictionary(root, Tuple{"a", "0"});
         },
         Failure::Type, std::nullopt},
        {"a key into a text",
         [&root] {
             StaticUtils::indexDictionary(root, Tuple{3, 0});
         },
         Failure::Type, std::nullopt},
    });
}

TEST(StaticUtilsTest, IsIterable) {
    struct IterableRow {
        const char* what;
        Value obj;
        mallorin::KindSet ignore;
        bool expected;
    };
    const IterableRow rows[] = {
        {"a text, by default", "abc", {Kind::Text}, false},
        {"a text, ignoring nothing", "abc", {}, true},
        {"a list", List{}, {Kind::Text}, true},
        {"a tuple", Tuple{}, {Kind::Text}, true},
        {"a dictionary", Dict{}, {Kind::Text}, true},
        {"a list, ignoring lists", List{1}, {Kind::List, Kind::Text}, false},
        {"an integer", 1, {}, false},
        {"a double", 1.5, {}, false},
        {"a boolean", true, {}, false},
        {"an empty value", Value(), {}, false},
    };
    for (const IterableRow& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(StaticUtils::isIterable(row.obj, row.ignore), row.expected);
    }
    EXPECT_FALSE(StaticUtils::isIterable("abc"));
    EXPECT_TRUE(StaticUtils::isIterable(List{}));
}

TEST(StaticUtilsTest, MergeJson) {
    struct MergeRow {
        const char* what;
        Dict a;
        Dict b;
        bool overwrite;
        Dict expected;
    };
    const MergeRow rows[] = {
        {"equal plain values with overwrite", Dict{{"x", 1}}, Dict{{"x", 1}}, true, Dict{{"x", 1}}},
        {"dictionaries on both sides merge level by level", Dict{{"p", Dict{{"q", 1}}}},
         Dict{{"p", Dict{{"r", 3}}}}, false, Dict{{"p", Dict{{"q", 1}, {"r", 3}}}}},
        {"with overwrite a dictionary is replaced whole", Dict{{"p", Dict{{"q", 1}}}},
         Dict{{"p", Dict{{"r", 3}}}}, true, Dict{{"p", Dict{{"r", 3}}}}},
        {"three levels", Dict{{"a", Dict{{"b", Dict{{"c", 1}}}}}},
         Dict{{"a", Dict{{"b", Dict{{"d", 2}}}}}}, false,
         Dict{{"a", Dict{{"b", Dict{{"c", 1}, {"d", 2}}}}}}},
        {"an indexed key replaces a list element", Dict{{"l", List{1, 2, 3}}}, Dict{{"l[1]", 9}},
         false, Dict{{"l", List{1, 9, 3}}}},
        {"a negative index counts from the end", Dict{{"l", List{1, 2, 3}}}, Dict{{"l[-1]", 9}},
         false, Dict{{"l", List{1, 2, 9}}}},
        {"white space around the index", Dict{{"l", List{1, 2}}}, Dict{{"l[ +1 ]", 0}}, false,
         Dict{{"l", List{1, 0}}}},
        {"an indexed key into a dictionary uses an integer key", Dict{{"d", Dict{}}},
         Dict{{"d[7]", "x"}}, false, Dict{{"d", Dict{{7, "x"}}}}},
        {"an indexed value is stored whole, never merged", Dict{{"l", List{Dict{{"a", 1}}}}},
         Dict{{"l[0]", Dict{{"b", 2}}}}, false, Dict{{"l", List{Dict{{"b", 2}}}}}},
        {"later entries see earlier changes", Dict{}, Dict{{"l", List{1, 2}}, {"l[0]", 5}}, false,
         Dict{{"l", List{5, 2}}}},
        {"keys that are not texts are plain keys", Dict{{1, "a"}}, Dict{{2, "b"}}, false,
         Dict{{1, "a"}, {2, "b"}}},
    };
    for (const MergeRow& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(StaticUtils::mergeJson(row.a, row.b, row.overwrite), row.expected);
    }

    // A replaced value keeps its place; a new key goes to the end.
    EXPECT_EQ(
        Value(StaticUtils::mergeJson(Dict{{"a", 1}, {"b", 2}}, Dict{{"c", 3}, {"a", 4}}, true))
            .repr(),
        "{'a': 4, 'b': 2, 'c': 3}");

    const Dict list{{"l", List{1, 2, 3}}, {"s", "text"}, {"d", Dict{}}};
    expectFailures({
        {"equal integers without overwrite",
         [] {
             StaticUtils::mergeJson({{"x", 1}}, {{"x", 1}});
         },
         Failure::Value, "'x' exists in both JSONs but is a 'int' in one of them"},
        {"a clash one level down",
         [] {
             StaticUtils::mergeJson({{"p", Dict{{"q", 1}, {"r", 2}}}}, {{"p", Dict{{"r", 3}}}});
         },
         Failure::Value, "'r' exists in both JSONs but is a 'int' in one of them"},
        {"the old value's kind is named first",
         [] {
             StaticUtils::mergeJson({{"p", List{1}}}, {{"p", Dict{}}});
         },
         Failure::Value, "'p' exists in both JSONs but is a 'list' in one of them"},
        {"then the new value's kind",
         [] {
             StaticUtils::mergeJson({{"p", Dict{}}}, {{"p", "s"}});
         },
         Failure::Value, "'p' exists in both JSONs but is a 'str' in one of them"},
        {"an index beyond the list",
         [&list] {
             StaticUtils::mergeJson(list, {{"l[5]", 0}});
         },
         Failure::Index, std::nullopt},
        {"an index before the list",
         [&list] {
             StaticUtils::mergeJson(list, {{"l[-4]", 0}});
         },
         Failure::Index, std::nullopt},
        {"an index beyond 64 bits into a list",
         [&list] {
             StaticUtils::mergeJson(list, {{"l[99999999999999999999]", 0}});
         },
         Failure::Index, std::nullopt},
        {"an index beyond 64 bits into a dictionary",
         [&list] {
             StaticUtils::mergeJson(list, {{"d[99999999999999999999]", 0}});
         },
         Failure::Arithmetic, "integer out of the 64-bit range"},
        {"text after the brackets",
         [&list] {
             StaticUtils::mergeJson(list, {{"l[1]x", 0}});
         },
         Failure::Value, "Something terrible happened: l[1]x, ['l', '1', 'x']"},
        {"two indices",
         [&list] {
             StaticUtils::mergeJson(list, {{"a[1][2]", 0}});
         },
         Failure::Value, "Something terrible happened: a[1][2], ['a', '1', '', '2', '']"},
        {"an open bracket only",
         [&list] {
             StaticUtils::mergeJson(list, {{"l[", 0}});
         },
         Failure::Value, "Something terrible happened: l[, ['l', '']"},
        {"a piece holding a quote",
         [&list] {
             StaticUtils::mergeJson(list, {{"it's[1", 0}});
         },
         Failure::Value, "Something terrible happened: it's[1, [\"it's\", '1']"},
        {"a name missing in a",
         [&list] {
             StaticUtils::mergeJson(list, {{"m[0]", 0}});
         },
         Failure::Key, "'m'"},
        {"the name is looked up before the index is read",
         [&list] {
             StaticUtils::mergeJson(list, {{"m[x]", 0}});
         },
         Failure::Key, "'m'"},
        {"an index that is no integer",
         [&list] {
             StaticUtils::mergeJson(list, {{"l[x]", 0}});
         },
         Failure::Value, std::nullopt},
        {"an empty index",
         [&list] {
             StaticUtils::mergeJson(list, {{"l[]", 0}});
         },
         Failure::Value, std::nullopt},
        {"an index into a text",
         [&list] {
             StaticUtils::mergeJson(list, {{"s[0]", 0}});
         },
         Failure::Type, std::nullopt},
    });
}

TEST(StaticUtilsTest, MergeJsonNeverChangesItsInput) {
    const Dict a{{"p", Dict{{"q", 1}}}, {"l", List{1, 2}}};
    const Dict copy = a;

    Dict merged = StaticUtils::mergeJson(a, {{"p", Dict{{"r", 2}}}, {"l[0]", 5}});
    EXPECT_EQ(a, copy);
    merged.at("p").asDict().set("s", 3);
    EXPECT_EQ(a, copy);

    // Earlier entries of b changed the copy before a later one failed: no trace of them in a.
    EXPECT_THROW(StaticUtils::mergeJson(a, {{"p", Dict{{"r", 2}}}, {"l[0]", 5}, {"l[9]", 0}}),
                 mallorin::IndexError);
    EXPECT_EQ(a, copy);
}

TEST(StaticUtilsTest, SetSafely) {
    struct SetRow {
        const char* what;
        Value obj;
        Value index;
        Value expected;
    };
    const SetRow rows[] = {
        {"beyond the end the list grows with empty values", List{1, 2}, 5,
         List{1, 2, Value(), Value(), Value(), 9}},
        {"just past the end", List{1, 2}, 2, List{1, 2, 9}},
        {"a negative index counts from the end", List{1, 2}, -1, List{1, 9}},
        {"the first element from the end", List{1, 2}, -2, List{9, 2}},
        {"before the start the value is appended", List{1, 2}, -5, List{1, 2, 9}},
        {"a boolean index", List{1, 2}, true, List{1, 9}},
        {"an empty list", List{}, 0, List{9}},
        {"a new dictionary key goes to the end", Dict{{"a", 1}}, "k", Dict{{"a", 1}, {"k", 9}}},
        {"an existing key is replaced", Dict{{"k", 1}}, "k", Dict{{"k", 9}}},
    };
    for (const SetRow& row : rows) {
        SCOPED_TRACE(row.what);
        Value obj = row.obj;
        StaticUtils::setSafely(obj, row.index, 9);
        EXPECT_EQ(obj, row.expected);
    }

    expectFailures({
        {"a tuple",
         [] {
             Value tuple = Tuple{1};
             StaticUtils::setSafely(tuple, 0, 9);
         },
         Failure::Type, std::nullopt},
        {"a text index into a list",
         [] {
             Value list = List{1};
             StaticUtils::setSafely(list, "0", 9);
         },
         Failure::Type, std::nullopt},
    });
}

TEST(StaticUtilsTest, SetIfAbsentAndGetAndGetOrSetIfAbsent) {
    struct GetRow {
        const char* what;
        Value obj;
        Value key;
        Value fallback;
        Value expectedResult;
        Value expectedObj;
        Value heldAt;  // where the result sits in obj afterwards
    };
    const GetRow rows[] = {
        {"a missing key stores the default", Dict{}, "k", List{}, List{}, Dict{{"k", List{}}}, "k"},
        {"a present key changes nothing", Dict{{"k", 1}}, "k", 5, 1, Dict{{"k", 1}}, "k"},
        {"an index inside the list changes nothing", List{1, 2}, 1, 7, 2, List{1, 2}, 1},
        {"a negative index inside the list", List{1, 2}, -2, 7, 1, List{1, 2}, 0},
        {"an index beyond the end grows the list", List{1, 2}, 4, 7, 7,
         List{1, 2, Value(), Value(), 7}, 4},
        {"an index before the start appends", List{1, 2}, -3, 7, 7, List{1, 2, 7}, 2},
    };
    using Function = Value& (*)(Value&, const Value&, Value);
    const std::pair<const char*, Function> functions[] = {
        {"setIfAbsentAndGet", &StaticUtils::setIfAbsentAndGet},
        {"getOrSetIfAbsent", &StaticUtils::getOrSetIfAbsent},
    };
    for (const auto& [name, function] : functions) {
        for (const GetRow& row : rows) {
            SCOPED_TRACE(std::string(name) + ": " + row.what);
            Value obj = row.obj;
            Value& result = function(obj, row.key, row.fallback);
            EXPECT_EQ(result, row.expectedResult);
            EXPECT_EQ(obj, row.expectedObj);
            // The result is the element held, not a copy.
            result = "changed";
            EXPECT_EQ(StaticUtils::indexDictionary(obj, Tuple{row.heldAt}), Value("changed"));
        }
    }

    // Appending to a stored default list changes the stored one.
    Value dict = Dict{};
    StaticUtils::setIfAbsentAndGet(dict, "k", List{}).asList().push_back(1);
    EXPECT_EQ(dict, Value(Dict{{"k", List{1}}}));
}

TEST(StaticUtilsTest, SortStringsAsIntegers) {
    struct SortRow {
        const char* what;
        Value texts;
        std::string separator;
        Tuple expected;
    };
    const SortRow rows[] = {
        {"numbers, not texts", Tuple{"2", "10", "1.5"}, ".", Tuple{"1.5", "2", "10"}},
        {"element by element, an empty last piece reads as 0", List{"1.10", "1.9", "1.2."}, ".",
         Tuple{"1.2.0", "1.9", "1.10"}},
        {"leading zeros go", Tuple{"01.002"}, ".", Tuple{"1.2"}},
        {"the empty text is 0", Tuple{""}, ".", Tuple{"0"}},
        {"another separator", Tuple{"1-2-"}, "-", Tuple{"1-2-0"}},
        {"a longer separator", Tuple{"1::10", "1::9"}, "::", Tuple{"1::9", "1::10"}},
        {"a prefix comes first", Tuple{"1.2.1", "1.2", "1"}, ".", Tuple{"1", "1.2", "1.2.1"}},
        {"the first differing element decides", Tuple{"10.1", "9.20"}, ".", Tuple{"9.20", "10.1"}},
        {"signs and white space", Tuple{"-1", "0", "-10", " +3 ", "-0"}, ".",
         Tuple{"-10", "-1", "0", "0", "3"}},
        {"integers of any width",
         Tuple{"123456789012345678901234567890", "99999999999999999999999999999",
               "-123456789012345678901234567891", "-123456789012345678901234567890"},
         ".",
         Tuple{"-123456789012345678901234567891", "-123456789012345678901234567890",
               "99999999999999999999999999999", "123456789012345678901234567890"}},
        {"nothing to sort", List{}, ".", Tuple{}},
    };
    for (const SortRow& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(StaticUtils::sortStringsAsIntegers(row.texts, row.separator), row.expected);
    }
    EXPECT_EQ(StaticUtils::sortStringsAsIntegers(Tuple{"3", "1"}), (Tuple{"1", "3"}));

    expectFailures({
        {"an empty piece in the middle", [] { StaticUtils::sortStringsAsIntegers(Tuple{"1..2"}); },
         Failure::Value, "invalid decimal integer ''"},
        {"an empty first piece", [] { StaticUtils::sortStringsAsIntegers(Tuple{".1"}); },
         Failure::Value, "invalid decimal integer ''"},
        {"a piece that is no integer", [] { StaticUtils::sortStringsAsIntegers(Tuple{"1.a"}); },
         Failure::Value, "invalid decimal integer 'a'"},
        {"a sign alone", [] { StaticUtils::sortStringsAsIntegers(Tuple{"1.-"}); }, Failure::Value,
         "invalid decimal integer '-'"},
        {"an empty separator", [] { StaticUtils::sortStringsAsIntegers(Tuple{"1"}, ""); },
         Failure::Value, "empty separator"},
        {"an element that is no text",
         [] {
             StaticUtils::sortStringsAsIntegers(Tuple{"1", 2});
         },
         Failure::Type, std::nullopt},
    });
}

TEST(StaticUtilsTest, AssertInheritance) {
    using staticutils_test::Base;
    using staticutils_test::Circle;
    using staticutils_test::Derived;
    using staticutils_test::Shape;
    mallorin::load();
    // Derived first, so that Base can still have an instance of its own.
    const Derived& derived = Singleton::create<Derived>();
    const Base& base = Singleton::create<Base>();
    const Circle circle;
    const Shape& circleAsShape = circle;
    const Shape shape;

    // Passing checks.
    StaticUtils::assertInheritance(derived, Base::meta());
    StaticUtils::assertInheritance(derived, Singleton::meta(), "hook");
    StaticUtils::assertInheritance(mallorin::Global::INSTANCE(), mallorin::Global::meta());
    StaticUtils::assertInheritance<Base>(derived);
    StaticUtils::assertInheritance<Circle>(circleAsShape, "shape");
    StaticUtils::assertInheritance<Shape>(circle);
    StaticUtils::assertInheritance(Value(1), Kind::Integer, "n");

    expectFailures({
        {"named", [&base] { StaticUtils::assertInheritance(base, Derived::meta(), "hook"); },
         Failure::Value,
         "'hook' must be a subclass of staticutils_test.Derived and not a staticutils_test.Base "
         "instance"},
        {"unnamed", [&base] { StaticUtils::assertInheritance(base, Derived::meta()); },
         Failure::Value, "staticutils_test.Base must be a subclass of staticutils_test.Derived"},
        {"an empty name is the unnamed form",
         [&base] { StaticUtils::assertInheritance(base, Derived::meta(), ""); }, Failure::Value,
         "staticutils_test.Base must be a subclass of staticutils_test.Derived"},
        {"the template form of single-instance classes",
         [&base] { StaticUtils::assertInheritance<Derived>(base, "hook"); }, Failure::Value,
         "'hook' must be a subclass of staticutils_test.Derived and not a staticutils_test.Base "
         "instance"},
        {"a plain C++ class", [&shape] { StaticUtils::assertInheritance<Circle>(shape, "s"); },
         Failure::Value,
         "'s' must be a subclass of staticutils_test::Circle and not a staticutils_test::Shape "
         "instance"},
        {"a dynamic value's kind", [] { StaticUtils::assertInheritance(Value(1), Kind::Text); },
         Failure::Value, "int must be a subclass of str"},
        {"a dynamic value's kind, named",
         [] { StaticUtils::assertInheritance(Value(true), Kind::Integer, "flag"); }, Failure::Value,
         "'flag' must be a subclass of int and not a bool instance"},
    });
}

TEST(StaticUtilsTest, ConfirmAndNotImplemented) {
    StaticUtils::confirm(true, "never shown");
    expectFailures({
        {"confirm carries its message unchanged",
         [] { StaticUtils::confirm(false, "width must be positive"); }, Failure::Value,
         "width must be positive"},
        {"confirm with an empty message", [] { StaticUtils::confirm(false, ""); }, Failure::Value,
         ""},
        {"notImplemented is a runtime error", [] { StaticUtils::notImplemented(); },
         Failure::Runtime, "Not implemented"},
    });
}

TEST(StaticUtilsTest, OperatingSystem) {
    mallorin::load();
#if defined(_WIN32)
    EXPECT_TRUE(StaticUtils::isWindows());
    EXPECT_FALSE(StaticUtils::isLinux());
#elif defined(__linux__)
    EXPECT_TRUE(StaticUtils::isLinux());
    EXPECT_FALSE(StaticUtils::isWindows());
#else
    EXPECT_FALSE(StaticUtils::isLinux());
    EXPECT_FALSE(StaticUtils::isWindows());
#endif
}
