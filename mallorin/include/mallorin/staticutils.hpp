#pragma once
// Static helpers of the package: argument checks, the operating-system test, walks over nested
// dictionaries and lists of dynamic values, a merge of JSON documents that understands indexed
// keys, rounding and digit counting, the intersection of two lines and the sorting of dotted
// number texts.
//
// Widths: integers are 64-bit (Value's integer). Results of round, getIntersection and getPlaces
// and the indices of mergeJson are 64-bit; a result or index beyond that range fails with
// ArithmeticError (an index beyond it for a list: IndexError, since it lies outside any list).
// sortStringsAsIntegers compares pieces of any width.
//
// Wherever a number is expected, a boolean counts as the integer 1 or 0.
//
// Thread rules: nothing here keeps state except SYSTEM, which is fixed when the package loads.
// setSafely, setIfAbsentAndGet and getOrSetIfAbsent change the container they are given; a
// caller sharing it between threads locks it around the call.

#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "mallorin/errors.hpp"
#include "mallorin/singleton.hpp"
#include "mallorin/value.hpp"

namespace mallorin {

namespace detail {

/// The readable name of a C++ type (demangled where the compiler allows).
std::string typeName(const std::type_info& type);

/// The message of a failed assertInheritance: the named form when `name` is not empty.
std::string inheritanceMessage(std::string_view expected, std::string_view actual,
                               std::string_view name);

/// Fixes SYSTEM.
void loadStaticUtils();

}  // namespace detail

/// Static helper functions; never instantiated.
class StaticUtils {
  public:
    StaticUtils() = delete;

    /// Fails with ValueError unless the single-instance object `o` is of the class `t` or a class
    /// derived from it. The message, with `name`: "'" name "' must be a subclass of " t " and not
    /// a " class-of-o " instance"; with an empty `name`: class-of-o " must be a subclass of " t.
    /// Classes are written as their qualified names.
    static void assertInheritance(const Singleton& o, const SingletonMeta& t,
                                  std::string_view name = {});
    /// The same for any C++ object `o` and class `T`: `o`'s dynamic class (for a polymorphic one)
    /// must be `T` or derive from it. Single-instance classes are written as their qualified
    /// names, other classes as their C++ names.
    template <class T, class O>
    static void assertInheritance(const O& o, std::string_view name = {});
    /// The same for a dynamic value `o` and a kind `t`: `o` must be of that kind; kinds are
    /// written as their printed names.
    static void assertInheritance(const Value& o, Kind t, std::string_view name = {});

    /// Fails with ValueError carrying `message` when `condition` is false.
    static void confirm(bool condition, std::string_view message);

    /// The paths (tuples of keys and list indices) to every dictionary inside `dictionary` that
    /// holds `key`, outer matches first; the empty path for a match in `dictionary` itself.
    /// Dictionaries directly inside lists are searched; nothing deeper inside lists, and nothing
    /// inside tuples.
    static Tuple findKeyInDictionary(const Dict& dictionary, const Value& key);

    /// The intersection of two lines, each two points (x, y), rounded to integers. ArithmeticError
    /// for a vertical line (`line1` is examined first); ValueError with an empty message when the
    /// slopes differ by less than 2^-52.
    static Tuple getIntersection(const Value& line1, const Value& line2);

    /// The same as setIfAbsentAndGet.
    static Value& getOrSetIfAbsent(Value& obj, const Value& key, Value fallback);

    /// floor(log10(|value|)) + 1 in double precision; 0 for zero, an empty value or an empty text.
    /// A list, tuple or dictionary gives a list of the places of its elements. ValueError for
    /// NaN, ArithmeticError for infinity, TypeError for a non-empty text.
    static Value getPlaces(const Value& value);

    /// The value reached from `dictionary` by the path `keys` (each a dictionary key, or a list
    /// index where a negative one counts from the end); `dictionary` itself for an empty path.
    /// KeyError for a missing key, IndexError for an index outside a list.
    static const Value& indexDictionary(const Value& dictionary, const Value& keys);
    static Value& indexDictionary(Value& dictionary, const Value& keys);

    /// True when `obj` is iterable and not of a kind in `ignore` (texts, by default).
    static bool isIterable(const Value& obj, KindSet ignore = {Kind::Text});

    /// True on Linux.
    static bool isLinux();
    /// True on Windows.
    static bool isWindows();

    /// A new dictionary: `a` with the entries of `b` merged in (see the description of each kind
    /// of key in staticutils.cpp). `a` is never changed; a failure returns nothing.
    static Dict mergeJson(const Dict& a, const Dict& b, bool overwrite = false);

    /// Always fails with RuntimeError "Not implemented".
    [[noreturn]] static void notImplemented();

    /// The nearest integer, ties away from zero, judged on the exact value: of a double as held,
    /// of a decimal text as written. Integers come back unchanged. A list, tuple or dictionary
    /// gives its elements rounded (a tuple for a tuple, a list otherwise).
    static Value round(const Value& value);

    /// Stores `value` under `index`: in a dictionary as a key; in a list at the index, growing it
    /// with empty values when `index` lies beyond its end, appending when it lies before its
    /// start.
    static void setSafely(Value& obj, const Value& index, Value value);

    /// The element that `obj` (a list or a dictionary) holds under `key`, after storing
    /// `fallback` there by setSafely when it held none. The result is the element itself, valid
    /// until `obj` changes.
    static Value& setIfAbsentAndGet(Value& obj, const Value& key, Value fallback);

    /// The texts of `iterable` sorted as tuples of integers split at `separator` (an empty last
    /// piece reads as 0), written back in plain decimal. Stable. ValueError for an empty
    /// separator or a piece that is no decimal integer.
    static Tuple sortStringsAsIntegers(const Value& iterable, std::string_view separator = ".");

  private:
    friend void detail::loadStaticUtils();

    /// The operating system's name ("Windows", "Linux", ...), read once from the platform.
    static const std::string& SYSTEM();
};

template <class T, class O>
void StaticUtils::assertInheritance(const O& o, std::string_view name) {
    using Object = std::remove_cv_t<O>;
    using Class = std::remove_cv_t<T>;
    static_assert(std::is_class_v<Class>, "the class must be a class type");
    if constexpr (std::is_base_of_v<Singleton, Class> && std::is_base_of_v<Singleton, Object>) {
        assertInheritance(static_cast<const Singleton&>(o), Class::meta(), name);
    } else {
        bool isA = std::is_same_v<Class, Object> || std::is_base_of_v<Class, Object>;
        if constexpr (std::is_polymorphic_v<Object>) {
            isA = isA || dynamic_cast<const Class*>(&o) != nullptr;
        }
        if (!isA) {
            throw ValueError(detail::inheritanceMessage(detail::typeName(typeid(Class)),
                                                        detail::typeName(typeid(o)), name));
        }
    }
}

}  // namespace mallorin
