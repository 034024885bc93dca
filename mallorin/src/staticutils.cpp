#include "mallorin/staticutils.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

#include "decimal.hpp"
#include "loadsteps.hpp"
#include "systemname.hpp"

namespace mallorin {

namespace {

constexpr std::string_view OUT_OF_RANGE = "integer out of the 64-bit range";

/// Converts a double that holds an integral value to a 64-bit integer; ArithmeticError beyond.
std::int64_t integralToInt64(double integral) {
    // -2^63 is representable exactly and fits; 2^63 does not.
    if (integral >= 0x1p63 || integral < -0x1p63) {
        throw ArithmeticError(std::string(OUT_OF_RANGE));
    }
    return static_cast<std::int64_t>(integral);
}

std::int64_t roundDouble(double d) {
    if (std::isnan(d)) {
        throw ValueError("cannot convert float NaN to integer");
    }
    if (std::isinf(d)) {
        throw ArithmeticError("cannot convert float infinity to integer");
    }
    // Ties go away from zero. Worked out from the exact fraction, not with std::round: the C
    // library of mingw-w64 adds one half first, which turns 0.49999999999999994 into 1.
    double whole = std::trunc(d);
    if (std::fabs(d - whole) >= 0.5) {  // d - whole is exact for every double
        whole += std::copysign(1.0, d);
    }
    return integralToInt64(whole);
}

Value roundValue(const Value& value) {
    switch (value.kind()) {
        case Kind::Boolean:
        case Kind::Integer:
            return value.toInteger();
        case Kind::Float:
            return roundDouble(value.asFloat());
        case Kind::Text:
            return detail::roundDecimalText(value.asText());
        case Kind::List:
        case Kind::Dict: {
            List rounded;
            value.forEach(
                [&rounded](const Value& element) { rounded.push_back(roundValue(element)); });
            return rounded;
        }
        case Kind::Tuple: {
            Tuple rounded;
            for (const Value& element : value.asTuple()) {
                rounded.push_back(roundValue(element));
            }
            return rounded;
        }
        case Kind::Empty:
            break;
    }
    throw TypeError("cannot round a '" + std::string(value.kindName()) + "'");
}

Value placesOf(const Value& value) {
    if (StaticUtils::isIterable(value)) {
        List places;
        value.forEach([&places](const Value& element) { places.push_back(placesOf(element)); });
        return places;
    }
    if (value.isEmpty()) {
        return 0;
    }
    if (value.is(Kind::Text)) {
        if (value.asText().empty()) {
            return 0;
        }
        throw TypeError("cannot count the places of a non-empty 'str'");
    }
    const double d = value.toDouble();
    if (std::isnan(d)) {
        throw ValueError("cannot count the places of NaN");
    }
    if (std::isinf(d)) {
        throw ArithmeticError("cannot count the places of infinity");
    }
    if (d == 0.0) {
        return 0;
    }
    // The magnitude lies between about 4.9e-324 and 1.8e308: the result always fits.
    return static_cast<std::int64_t>(std::floor(std::log10(std::fabs(d)))) + 1;
}

/// A list element's position for `index`, a negative one counting from the end; none outside.
std::optional<std::size_t> listPosition(std::size_t size, std::int64_t index) {
    const auto length = static_cast<std::int64_t>(size);
    if (index < -length || index >= length) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(index < 0 ? index + length : index);
}

std::int64_t listIndex(const Value& index, std::string_view container) {
    if (!index.is(Kind::Integer) && !index.is(Kind::Boolean)) {
        throw TypeError(std::string(container) + " indices must be integers, not '" +
                        std::string(index.kindName()) + "'");
    }
    return index.toInteger();
}

const Value& step(const Value& current, const Value& key) {
    switch (current.kind()) {
        case Kind::Dict:
            return current.asDict().at(key);
        case Kind::List:
        case Kind::Tuple: {
            const std::vector<Value>& items =
                current.is(Kind::List) ? current.asList() : current.asTuple().items();
            const auto position = listPosition(items.size(), listIndex(key, current.kindName()));
            if (!position) {
                throw IndexError(std::string(current.kindName()) + " index out of range");
            }
            return items[*position];
        }
        default:
            throw TypeError("'" + std::string(current.kindName()) +
                            "' object is not subscriptable");
    }
}

void walk(const Dict& dictionary, const Value& key, std::vector<Value>& keyChain, Tuple& results) {
    for (const Dict::Entry& entry : dictionary) {
        if (entry.key == key) {
            results.push_back(Tuple(keyChain));
        }
        if (entry.value.is(Kind::Dict)) {
            keyChain.push_back(entry.key);
            walk(entry.value.asDict(), key, keyChain, results);
            keyChain.pop_back();
        } else if (entry.value.is(Kind::List)) {
            keyChain.push_back(entry.key);
            const List& list = entry.value.asList();
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (list[i].is(Kind::Dict)) {
                    keyChain.emplace_back(i);
                    walk(list[i].asDict(), key, keyChain, results);
                    keyChain.pop_back();
                }
            }
            keyChain.pop_back();
        }
    }
}

struct Point {
    double x;
    double y;
};

const std::vector<Value>& pair(const Value& value, std::string_view what) {
    if (!value.is(Kind::List) && !value.is(Kind::Tuple)) {
        throw TypeError(std::string(what) + " must be a pair, not a '" +
                        std::string(value.kindName()) + "'");
    }
    const std::vector<Value>& items =
        value.is(Kind::List) ? value.asList() : value.asTuple().items();
    if (items.size() != 2) {
        throw ValueError(std::string(what) + " must be a pair, not " +
                         std::to_string(items.size()) + " values");
    }
    return items;
}

/// Slope and intercept of a line given by two points; ArithmeticError for a vertical one.
std::pair<double, double> slopeAndIntercept(const Value& line) {
    const std::vector<Value>& points = pair(line, "a line");
    const std::vector<Value>& p0 = pair(points[0], "a point");
    const std::vector<Value>& p1 = pair(points[1], "a point");
    const Point a{p0[0].toDouble(), p0[1].toDouble()};
    const Point b{p1[0].toDouble(), p1[1].toDouble()};
    const double dx = a.x - b.x;
    if (dx == 0.0) {
        throw ArithmeticError("division by zero");
    }
    const double slope = (a.y - b.y) / dx;
    return {slope, a.y - slope * a.x};
}

std::vector<std::string> splitAtBrackets(const std::string& key) {
    std::vector<std::string> pieces(1);
    for (char c : key) {
        if (c == '[' || c == ']') {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    return pieces;
}

std::string printPieces(const std::vector<std::string>& pieces) {
    std::string out = "[";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += quoteText(pieces[i]);
    }
    return out + "]";
}

[[noreturn]] void throwClash(const Value& key, std::string_view kind) {
    throw ValueError("'" + key.str() + "' exists in both JSONs but is a '" + std::string(kind) +
                     "' in one of them");
}

void storeIndexed(Dict& result, const std::vector<std::string>& pieces, const Value& value) {
    Value* target = result.find(Value(pieces[0]));
    if (target == nullptr) {
        throw KeyError(quoteText(pieces[0]));
    }
    const std::optional<detail::DecimalInteger> index = detail::parseDecimalInteger(pieces[1]);
    if (!index) {
        throw ValueError("invalid decimal integer " + quoteText(pieces[1]));
    }
    if (target->is(Kind::List)) {
        List& list = target->asList();
        const std::optional<std::int64_t> i = index->toInt64();
        const std::optional<std::size_t> position =
            i ? listPosition(list.size(), *i) : std::nullopt;
        if (!position) {
            throw IndexError("list assignment index out of range");
        }
        list[*position] = value;
    } else if (target->is(Kind::Dict)) {
        const std::optional<std::int64_t> i = index->toInt64();
        if (!i) {
            throw ArithmeticError(std::string(OUT_OF_RANGE));
        }
        target->asDict().set(*i, value);
    } else {
        throw TypeError("'" + std::string(target->kindName()) +
                        "' object does not support item assignment");
    }
}

/// Merges `b` into `result`, which is already a copy: a failure throws and the caller drops the
/// whole copy, so no partial result escapes.
void mergeInto(Dict& result, const Dict& b, bool overwrite) {
    for (const Dict::Entry& entry : b) {
        const Value& key = entry.key;
        const Value& value = entry.value;
        std::vector<std::string> pieces;
        if (key.is(Kind::Text)) {
            pieces = splitAtBrackets(key.asText());
        }
        if (pieces.size() <= 1) {
            Value* old = result.find(key);
            if (old == nullptr || overwrite) {
                result.set(key, value);
            } else if (!old->is(Kind::Dict)) {
                throwClash(key, old->kindName());
            } else if (!value.is(Kind::Dict)) {
                throwClash(key, value.kindName());
            } else {
                mergeInto(old->asDict(), value.asDict(), false);
            }
        } else if (pieces.size() == 3 && pieces[2].empty()) {
            storeIndexed(result, pieces, value);
        } else {
            throw ValueError("Something terrible happened: " + key.asText() + ", " +
                             printPieces(pieces));
        }
    }
}

/// One text of sortStringsAsIntegers, split and read.
using IntTuple = std::vector<detail::DecimalInteger>;

IntTuple makeIntTuple(const std::string& text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::string_view rest = text;
    for (std::size_t at = rest.find(separator); at != std::string_view::npos;
         at = rest.find(separator)) {
        pieces.push_back(rest.substr(0, at));
        rest.remove_prefix(at + separator.size());
    }
    pieces.push_back(rest);
    if (pieces.back().empty()) {
        pieces.back() = "0";
    }
    IntTuple numbers;
    numbers.reserve(pieces.size());
    for (std::string_view piece : pieces) {
        std::optional<detail::DecimalInteger> number = detail::parseDecimalInteger(piece);
        if (!number) {
            throw ValueError("invalid decimal integer " + quoteText(piece));
        }
        numbers.push_back(std::move(*number));
    }
    return numbers;
}

bool lessTuple(const IntTuple& a, const IntTuple& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const int order = detail::compare(a[i], b[i]);
        if (order != 0) {
            return order < 0;
        }
    }
    return a.size() < b.size();
}

}  // namespace

namespace detail {

std::string typeName(const std::type_info& type) {
#if __has_include(<cxxabi.h>)
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    if (status == 0 && demangled) {
        return demangled.get();
    }
#endif
    return type.name();
}

std::string inheritanceMessage(std::string_view expected, std::string_view actual,
                               std::string_view name) {
    if (name.empty()) {
        return std::string(actual) + " must be a subclass of " + std::string(expected);
    }
    return "'" + std::string(name) + "' must be a subclass of " + std::string(expected) +
           " and not a " + std::string(actual) + " instance";
}

void loadStaticUtils() {
    StaticUtils::SYSTEM();
}

}  // namespace detail

const std::string& StaticUtils::SYSTEM() {
    static const std::string system = detail::readSystemName();
    return system;
}

void StaticUtils::assertInheritance(const Singleton& o, const SingletonMeta& t,
                                    std::string_view name) {
    if (!o.classMeta().isSubclassOf(t)) {
        throw ValueError(
            detail::inheritanceMessage(t.qualifiedName(), o.classMeta().qualifiedName(), name));
    }
}

void StaticUtils::assertInheritance(const Value& o, Kind t, std::string_view name) {
    if (!o.is(t)) {
        throw ValueError(detail::inheritanceMessage(kindName(t), o.kindName(), name));
    }
}

void StaticUtils::confirm(bool condition, std::string_view message) {
    if (!condition) {
        throw ValueError(std::string(message));
    }
}

Tuple StaticUtils::findKeyInDictionary(const Dict& dictionary, const Value& key) {
    std::vector<Value> keyChain;
    Tuple results;
    walk(dictionary, key, keyChain, results);
    return results;
}

Tuple StaticUtils::getIntersection(const Value& line1, const Value& line2) {
    const auto [a1, b1] = slopeAndIntercept(line1);
    const auto [a2, b2] = slopeAndIntercept(line2);
    if (std::fabs(a1 - a2) < std::numeric_limits<double>::epsilon()) {
        throw ValueError("");
    }
    const double x = (b2 - b1) / (a1 - a2);
    const double y = a1 * x + b1;
    return round(Tuple{x, y}).asTuple();
}

Value& StaticUtils::getOrSetIfAbsent(Value& obj, const Value& key, Value fallback) {
    return setIfAbsentAndGet(obj, key, std::move(fallback));
}

Value StaticUtils::getPlaces(const Value& value) {
    return placesOf(value);
}

const Value& StaticUtils::indexDictionary(const Value& dictionary, const Value& keys) {
    const Value* current = &dictionary;
    keys.forEach([&current](const Value& key) { current = &step(*current, key); });
    return *current;
}

Value& StaticUtils::indexDictionary(Value& dictionary, const Value& keys) {
    return const_cast<Value&>(indexDictionary(static_cast<const Value&>(dictionary), keys));
}

bool StaticUtils::isIterable(const Value& obj, KindSet ignore) {
    return !ignore.contains(obj.kind()) && obj.isIterable();
}

bool StaticUtils::isLinux() {
    return SYSTEM() == "Linux";
}

bool StaticUtils::isWindows() {
    return SYSTEM() == "Windows";
}

Dict StaticUtils::mergeJson(const Dict& a, const Dict& b, bool overwrite) {
    Dict result = a;
    mergeInto(result, b, overwrite);
    return result;
}

void StaticUtils::notImplemented() {
    throw RuntimeError("Not implemented");
}

Value StaticUtils::round(const Value& value) {
    return roundValue(value);
}

void StaticUtils::setSafely(Value& obj, const Value& index, Value value) {
    if (obj.is(Kind::Dict)) {
        obj.asDict().set(index, std::move(value));
        return;
    }
    if (!obj.is(Kind::List)) {
        throw TypeError("'" + std::string(obj.kindName()) +
                        "' object does not support item assignment");
    }
    List& list = obj.asList();
    const std::int64_t i = listIndex(index, "list");
    if (const auto position = listPosition(list.size(), i)) {
        list[*position] = std::move(value);
    } else if (i >= 0) {
        list.resize(static_cast<std::size_t>(i));
        list.push_back(std::move(value));
    } else {
        list.push_back(std::move(value));
    }
}

Value& StaticUtils::setIfAbsentAndGet(Value& obj, const Value& key, Value fallback) {
    if (obj.is(Kind::Dict)) {
        Dict& dict = obj.asDict();
        if (Value* held = dict.find(key)) {
            return *held;
        }
        return dict.set(key, std::move(fallback));
    }
    if (!obj.is(Kind::List)) {
        throw TypeError("'" + std::string(obj.kindName()) +
                        "' object does not support item assignment");
    }
    const std::int64_t i = listIndex(key, "list");
    if (const auto position = listPosition(obj.asList().size(), i)) {
        return obj.asList()[*position];
    }
    setSafely(obj, key, std::move(fallback));
    List& list = obj.asList();
    return i >= 0 ? list[static_cast<std::size_t>(i)] : list.back();
}

Tuple StaticUtils::sortStringsAsIntegers(const Value& iterable, std::string_view separator) {
    if (separator.empty()) {
        throw ValueError("empty separator");
    }
    std::vector<IntTuple> tuples;
    iterable.forEach([&tuples, separator](const Value& element) {
        tuples.push_back(makeIntTuple(element.asText(), separator));
    });
    std::vector<std::size_t> order(tuples.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&tuples](std::size_t a, std::size_t b) {
        return lessTuple(tuples[a], tuples[b]);
    });
    Tuple sorted;
    for (std::size_t index : order) {
        std::string text;
        for (std::size_t i = 0; i < tuples[index].size(); ++i) {
            if (i > 0) {
                text += separator;
            }
            text += tuples[index][i].text();
        }
        sorted.push_back(std::move(text));
    }
    return sorted;
}

}  // namespace mallorin
