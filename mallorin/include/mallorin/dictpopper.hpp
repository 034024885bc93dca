#pragma once
// Takes expected entries out of a dictionary. Register the keys you expect, each with a default,
// then iterate: for each registered key, in registration order, the popper removes the entry from
// the dictionary and yields its value, or yields the key's default when there is no such entry.
// Removal happens as the iteration advances (on the first dereference or increment at a key),
// so an iteration abandoned early leaves the later keys' entries in place.
//
//     mallorin::DictPopper popper(options);
//     popper.add("width", 80).add("height", 25);
//     for (const mallorin::Value& value : popper) { ... }
//
// Thread rules: no lock; the popper and the dictionary it wraps stay on one thread at a time.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include "mallorin/value.hpp"

namespace mallorin {

/// Registered keys with defaults over a dictionary it refers to but does not own.
class DictPopper {
  public:
    class iterator;

    /// Wraps `d`, which must outlive the popper; no key is registered yet.
    explicit DictPopper(Dict& d);
    /// Wraps the dictionary held by `d` (TypeError when `d` holds none), which must stay a
    /// dictionary and outlive the popper.
    explicit DictPopper(Value& d);
    DictPopper(const DictPopper&) = delete;
    DictPopper& operator=(const DictPopper&) = delete;

    /// Registers `key` with `fallback` as its default; a key registered again gets the new default
    /// and keeps its first position. With `spreadKey`, registers each element that iterating
    /// `key` yields instead, all with `fallback` (TypeError for a key that is not iterable, and
    /// nothing is registered). Returns this popper. Registering keys while an iteration is under
    /// way makes that iteration fail with RuntimeError when it goes on.
    DictPopper& add(Value key, Value fallback = {}, bool spreadKey = false);

    /// A fresh iteration from the first registered key.
    iterator begin();
    std::default_sentinel_t end() const { return {}; }

  private:
    /// The next value for the key at `index`: popped from the dictionary, or the default.
    Value take(std::size_t index);

    /// The wrapped dictionary; referred to, never owned.
    Dict* d_;
    /// Registered keys with their defaults, in registration order.
    Dict data_;
    /// Changes with every registration, so that a running iteration notices one.
    std::uint64_t generation_ = 0;
};

/// One iteration over a popper: an input iterator whose first dereference or increment at a key
/// takes that key's value out of the dictionary.
class DictPopper::iterator {
  public:
    using iterator_concept = std::input_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using reference = const Value&;
    using pointer = const Value*;

    iterator() = default;

    const Value& operator*() const;
    const Value* operator->() const { return &**this; }
    iterator& operator++();
    void operator++(int) { ++*this; }

    friend bool operator==(const iterator& it, std::default_sentinel_t) { return it.atEnd(); }

  private:
    friend class DictPopper;
    iterator(DictPopper& popper, std::uint64_t generation);

    bool atEnd() const;
    void checkGeneration() const;

    /// The popper iterated; null for a default-constructed iterator.
    DictPopper* popper_ = nullptr;
    /// The popper's registrations when the iteration began.
    std::uint64_t generation_ = 0;
    /// Position among the registered keys.
    std::size_t index_ = 0;
    /// The value taken at this position, once taken.
    mutable std::optional<Value> current_;
};

}  // namespace mallorin
