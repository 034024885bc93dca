#pragma once
// The dynamic value of the package: empty, boolean, 64-bit integer, double, text, list, tuple or
// dictionary. Values have value semantics: copying one copies everything nested in it.
//
// Equality is by kind and content: values of different kinds are never equal (1, 1.0 and true are
// three different dictionary keys); doubles compare as doubles, so a NaN equals nothing. Two
// dictionaries are equal when they hold the same keys with equal values, in any order; lists and
// tuples compare element by element.
//
// Iterating a value: a text yields its characters (UTF-8 code points, each as a text; a byte that
// starts no valid UTF-8 sequence comes out alone), a list or a tuple its elements, a dictionary its
// keys in insertion order. Every other kind is not iterable.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mallorin/errors.hpp"

namespace mallorin {

/// The kinds a value can be of.
enum class Kind : std::uint8_t { Empty, Boolean, Integer, Float, Text, List, Tuple, Dict };

/// The printed name of a kind, as messages show it: "NoneType", "bool", "int", "float", "str",
/// "list", "tuple", "dict".
std::string_view kindName(Kind kind);

/// A set of kinds, cheap to pass by value (for the kinds that a check ignores, for example).
class KindSet {
  public:
    constexpr KindSet() = default;
    constexpr KindSet(std::initializer_list<Kind> kinds) {
        for (Kind kind : kinds) {
            bits_ |= bit(kind);
        }
    }
    /// True when `kind` belongs to the set.
    constexpr bool contains(Kind kind) const { return (bits_ & bit(kind)) != 0; }

  private:
    static constexpr std::uint16_t bit(Kind kind) {
        return static_cast<std::uint16_t>(1U << static_cast<unsigned>(kind));
    }
    /// One bit per kind.
    std::uint16_t bits_ = 0;
};

class Value;

/// A list of values.
using List = std::vector<Value>;

/// A tuple of values: a sequence like a list, but a kind of its own.
class Tuple {
  public:
    using iterator = std::vector<Value>::iterator;
    using const_iterator = std::vector<Value>::const_iterator;

    Tuple() = default;
    Tuple(std::initializer_list<Value> items);
    explicit Tuple(std::vector<Value> items);

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    Value& operator[](std::size_t index);
    const Value& operator[](std::size_t index) const;
    void push_back(Value value);
    /// The elements, as a plain sequence.
    const std::vector<Value>& items() const { return items_; }
    std::vector<Value>& items() { return items_; }

    friend bool operator==(const Tuple& a, const Tuple& b);

  private:
    /// The elements in order.
    std::vector<Value> items_;
};

/// A dictionary that keeps its entries in insertion order. Lookup is linear: dictionaries of this
/// package are small.
class Dict {
  public:
    struct Entry;
    using iterator = std::vector<Entry>::iterator;
    using const_iterator = std::vector<Entry>::const_iterator;

    Dict() = default;
    /// Later entries with an equal key replace the value of the first, which keeps its position.
    Dict(std::initializer_list<Entry> entries);

    std::size_t size() const;
    bool empty() const;
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    /// The value under `key`, or null.
    Value* find(const Value& key);
    const Value* find(const Value& key) const;
    bool contains(const Value& key) const;
    /// The value under `key`; KeyError when there is none.
    Value& at(const Value& key);
    const Value& at(const Value& key) const;
    /// Stores `value` under `key`: an existing entry keeps its position, a new one goes to the
    /// end. Returns the stored value.
    Value& set(Value key, Value value);
    /// Removes the entry under `key` and returns its value; nothing when there is none.
    std::optional<Value> pop(const Value& key);
    /// The keys in order.
    List keys() const;

    friend bool operator==(const Dict& a, const Dict& b);

  private:
    /// The entries in insertion order.
    std::vector<Entry> entries_;
};

/// One value of any kind.
class Value {
  public:
    /// An empty value.
    Value() = default;
    Value(std::nullptr_t) {}
    template <class B>
    requires std::same_as<B, bool> Value(B b) : data_(b) {}
    /// Any integer type except characters; an unsigned value beyond the 64-bit signed range fails
    /// with ArithmeticError.
    template <class I>
    requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char> &&
             !std::same_as<I, char8_t> && !std::same_as<I, char16_t> &&
             !std::same_as<I, char32_t> && !std::same_as<I, wchar_t>) Value(I i)
        : data_(checkedInteger(i)) {}
    template <std::floating_point F>
    Value(F f) : data_(static_cast<double>(f)) {}
    Value(const char* text) : data_(std::string(text)) {}
    Value(std::string text) : data_(std::move(text)) {}
    Value(std::string_view text) : data_(std::string(text)) {}
    Value(List list) : data_(std::move(list)) {}
    Value(Tuple tuple) : data_(std::move(tuple)) {}
    Value(Dict dict) : data_(std::move(dict)) {}
    // Out of line: inlined into callers, the variant's copy and move draw false "may be used
    // uninitialized" warnings from g++ 12.
    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is(Kind k) const { return kind() == k; }
    bool isEmpty() const { return is(Kind::Empty); }
    /// A boolean, an integer or a double.
    bool isNumber() const { return is(Kind::Boolean) || is(Kind::Integer) || is(Kind::Float); }
    /// A text, a list, a tuple or a dictionary.
    bool isIterable() const {
        return is(Kind::Text) || is(Kind::List) || is(Kind::Tuple) || is(Kind::Dict);
    }
    /// The printed name of the kind.
    std::string_view kindName() const { return mallorin::kindName(kind()); }

    /// The content of one kind; TypeError for a value of another kind.
    bool asBool() const { return get<bool>(Kind::Boolean); }
    std::int64_t asInt() const { return get<std::int64_t>(Kind::Integer); }
    double asFloat() const { return get<double>(Kind::Float); }
    const std::string& asText() const { return get<std::string>(Kind::Text); }
    std::string& asText() { return get<std::string>(Kind::Text); }
    const List& asList() const { return get<List>(Kind::List); }
    List& asList() { return get<List>(Kind::List); }
    const Tuple& asTuple() const { return get<Tuple>(Kind::Tuple); }
    Tuple& asTuple() { return get<Tuple>(Kind::Tuple); }
    const Dict& asDict() const { return get<Dict>(Kind::Dict); }
    Dict& asDict() { return get<Dict>(Kind::Dict); }

    /// A boolean or an integer as an integer (true is 1); TypeError for anything else.
    std::int64_t toInteger() const;
    /// A number as a double (true is 1.0); TypeError for anything else.
    double toDouble() const;

    /// Calls `f` with each element that iterating the value yields (see the top of this file);
    /// TypeError for a value that is not iterable.
    template <class F>
    void forEach(F&& f) const;
    /// The elements that iterating the value yields, copied.
    List elements() const;

    /// The value written the way the maker's messages show values: None, True, 3, 2.5, 'text',
    /// [1, 2], (1,), {'k': 1}.
    std::string repr() const;
    /// A text as it is; any other value as repr().
    std::string str() const;

    friend bool operator==(const Value& a, const Value& b);

  private:
    template <class T>
    const T& get(Kind k) const {
        if (!is(k)) {
            throwWrongKind(k);
        }
        return std::get<T>(data_);
    }
    template <class T>
    T& get(Kind k) {
        if (!is(k)) {
            throwWrongKind(k);
        }
        return std::get<T>(data_);
    }
    [[noreturn]] void throwWrongKind(Kind expected) const;
    template <class I>
    static std::int64_t checkedInteger(I i) {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
            if (i > static_cast<std::make_unsigned_t<std::int64_t>>(
                        std::numeric_limits<std::int64_t>::max())) {
                throw ArithmeticError("integer out of the 64-bit range");
            }
        }
        return static_cast<std::int64_t>(i);
    }
    /// Calls `f` with each code point of `text`, as a text.
    template <class F>
    static void forEachCharacter(const std::string& text, F& f);
    /// The length of the UTF-8 sequence at `pos`, or 1 for a byte that starts no valid one.
    static std::size_t characterLength(std::string_view text, std::size_t pos);

    /// The content; the alternatives are in the order of Kind.
    std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Tuple, Dict> data_;
};

/// One entry of a dictionary.
struct Dict::Entry {
    Value key;
    Value value;
};

inline Tuple::Tuple(std::initializer_list<Value> items) : items_(items) {}
inline Tuple::Tuple(std::vector<Value> items) : items_(std::move(items)) {}
inline Value& Tuple::operator[](std::size_t index) {
    return items_[index];
}
inline const Value& Tuple::operator[](std::size_t index) const {
    return items_[index];
}
inline void Tuple::push_back(Value value) {
    items_.push_back(std::move(value));
}

inline std::size_t Dict::size() const {
    return entries_.size();
}
inline bool Dict::empty() const {
    return entries_.empty();
}
inline Dict::iterator Dict::begin() {
    return entries_.begin();
}
inline Dict::iterator Dict::end() {
    return entries_.end();
}
inline Dict::const_iterator Dict::begin() const {
    return entries_.begin();
}
inline Dict::const_iterator Dict::end() const {
    return entries_.end();
}
inline bool Dict::contains(const Value& key) const {
    return find(key) != nullptr;
}

template <class F>
void Value::forEachCharacter(const std::string& text, F& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t length = characterLength(text, pos);
        f(Value(text.substr(pos, length)));
        pos += length;
    }
}

template <class F>
void Value::forEach(F&& f) const {
    switch (kind()) {
        case Kind::Text:
            forEachCharacter(std::get<std::string>(data_), f);
            return;
        case Kind::List:
            for (const Value& element : std::get<List>(data_)) {
                f(element);
            }
            return;
        case Kind::Tuple:
            for (const Value& element : std::get<Tuple>(data_)) {
                f(element);
            }
            return;
        case Kind::Dict:
            for (const Dict::Entry& entry : std::get<Dict>(data_)) {
                f(entry.key);
            }
            return;
        default:
            throw TypeError("'" + std::string(kindName()) + "' object is not iterable");
    }
}

/// Python-style quoting of a text: single quotes unless the text holds a single quote and no
/// double one; backslashes, the chosen quote and control characters escaped.
std::string quoteText(std::string_view text);

std::ostream& operator<<(std::ostream& out, const Value& value);
std::ostream& operator<<(std::ostream& out, const Tuple& tuple);
std::ostream& operator<<(std::ostream& out, const Dict& dict);

}  // namespace mallorin
