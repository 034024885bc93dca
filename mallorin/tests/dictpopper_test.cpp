#include <mallorin/mallorin.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <ranges>

#include "failure.hpp"

using mallorin::Dict;
using mallorin::DictPopper;
using mallorin::List;
using mallorin::Tuple;
using mallorin::Value;

static_assert(std::ranges::input_range<DictPopper>);

namespace {

/// Everything one full iteration yields.
List drain(DictPopper& popper) {
    List values;
    for (const Value& value : popper) {
        values.push_back(value);
    }
    return values;
}

}  // namespace

TEST(DictPopperTest, FullIterations) {
    struct Case {
        const char* what;
        Dict d;
        std::function<void(DictPopper&)> registerKeys;
        List first;
        Dict after;
        List second;
    };
    const Case cases[] = {
        {"a present key is popped, a missing one yields its default",
         Dict{{"a", 1}, {"b", 2}, {"c", 3}}, [](DictPopper& p) { p.add("a").add("x", 5); },
         List{1, 5}, Dict{{"b", 2}, {"c", 3}}, List{Value(), 5}},
        {"registering again replaces the default and keeps the first position", Dict{},
         [](DictPopper& p) { p.add("a", 1).add("b").add("a", 2); }, List{2, Value()}, Dict{},
         List{2, Value()}},
        {"an empty value held in the dictionary is yielded, not the default", Dict{{"a", Value()}},
         [](DictPopper& p) { p.add("a", 5); }, List{Value()}, Dict{}, List{5}},
        {"a spread tuple registers each element with the same default", Dict{{"b", 9}},
         [](DictPopper& p) {
             p.add(Tuple{"a", "b"}, 0, true);
         },
         List{0, 9}, Dict{}, List{0, 0}},
        {"without spreading the tuple itself is one key", Dict{{Tuple{"a", "b"}, 7}, {"a", 1}},
         [](DictPopper& p) {
             p.add(Tuple{"a", "b"}, 0);
         },
         List{7}, Dict{{"a", 1}}, List{0}},
        {"a spread text registers its characters", Dict{{"é", 1}},
         [](DictPopper& p) { p.add("aé", 0, true); }, List{0, 1}, Dict{}, List{0, 0}},
        {"keys of any kind", Dict{{1, "one"}, {1.0, "float"}},
         [](DictPopper& p) { p.add(1.0).add(List{1}, "list", true); }, List{"float", "one"}, Dict{},
         List{Value(), "list"}},
        {"nothing registered", Dict{{"a", 1}}, [](DictPopper&) {}, List{}, Dict{{"a", 1}}, List{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dict d = c.d;
        DictPopper popper(d);
        c.registerKeys(popper);
        EXPECT_EQ(drain(popper), c.first);
        EXPECT_EQ(d, c.after);
        EXPECT_EQ(drain(popper), c.second);
    }
}

TEST(DictPopperTest, RemovesOnlyAsTheConsumerAdvances) {
    Dict d{{"a", 1}, {"b", 2}, {"c", 3}};
    DictPopper popper(d);
    popper.add("a").add("b").add("c", 0);

    // An iteration created but never advanced removes nothing.
    auto unused = popper.begin();
    EXPECT_EQ(d.size(), 3U);

    // Taking only the first value removes only the first entry; reading it again removes nothing.
    auto it = popper.begin();
    EXPECT_EQ(*it, Value(1));
    EXPECT_EQ(*it, Value(1));
    EXPECT_EQ(d, (Dict{{"b", 2}, {"c", 3}}));

    // Stepping past a key without reading it still takes it out.
    ++it;
    ++it;
    EXPECT_EQ(d, (Dict{{"c", 3}}));

    // The dictionary is consulted when the consumer gets to a key, not when the iteration began.
    d.set("c", 30);
    EXPECT_EQ(*it, Value(30));
    ++it;
    EXPECT_TRUE(it == popper.end());
    EXPECT_TRUE(d.empty());

    // A new iteration starts afresh and sees entries put back meanwhile.
    d.set("b", 20);
    EXPECT_EQ(drain(popper), (List{Value(), 20, 0}));
}

TEST(DictPopperTest, Registration) {
    Dict d{{"a", 1}};
    DictPopper popper(d);
    EXPECT_EQ(&popper.add("a"), &popper);
    EXPECT_EQ(&popper.add(Tuple{"b"}, 0, true), &popper);

    // A key that cannot be iterated cannot be spread, and nothing is registered.
    EXPECT_TRUE(mallorin::testing::failsWith([&popper] { popper.add(5, 0, true); },
                                             mallorin::testing::Failure::Type,
                                             "'int' object is not iterable"));
    EXPECT_EQ(drain(popper), (List{1, 0}));

    // Registering while an iteration is under way makes that iteration fail when it goes on.
    auto it = popper.begin();
    popper.add("late");
    EXPECT_THROW(*it, mallorin::RuntimeError);
    EXPECT_THROW(++it, mallorin::RuntimeError);
    EXPECT_EQ(drain(popper), (List{Value(), 0, Value()}));
}

TEST(DictPopperTest, WrapsTheDictionaryInsideAValue) {
    Value d = Dict{{"a", 1}, {"b", 2}};
    DictPopper popper(d);
    popper.add("b");
    EXPECT_EQ(drain(popper), (List{2}));
    EXPECT_EQ(d, Value(Dict{{"a", 1}}));

    Value notADictionary = List{};
    EXPECT_THROW(DictPopper{notADictionary}, mallorin::TypeError);
}
