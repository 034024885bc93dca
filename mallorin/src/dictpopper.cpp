#include "mallorin/dictpopper.hpp"

#include <utility>

#include "loadsteps.hpp"

namespace mallorin {

static_assert(std::input_iterator<DictPopper::iterator>);
static_assert(std::sentinel_for<std::default_sentinel_t, DictPopper::iterator>);

DictPopper::DictPopper(Dict& d) : d_(&d) {}

DictPopper::DictPopper(Value& d) : d_(&d.asDict()) {}

DictPopper& DictPopper::add(Value key, Value fallback, bool spreadKey) {
    if (spreadKey) {
        // Everything is read before anything is registered, so a failure registers nothing.
        const List keys = key.elements();
        for (const Value& element : keys) {
            data_.set(element, fallback);
        }
    } else {
        data_.set(std::move(key), std::move(fallback));
    }
    ++generation_;
    return *this;
}

DictPopper::iterator DictPopper::begin() {
    return iterator(*this, generation_);
}

Value DictPopper::take(std::size_t index) {
    const Dict::Entry& registered = *(data_.begin() + static_cast<std::ptrdiff_t>(index));
    if (std::optional<Value> value = d_->pop(registered.key)) {
        return std::move(*value);
    }
    return registered.value;
}

DictPopper::iterator::iterator(DictPopper& popper, std::uint64_t generation)
    : popper_(&popper), generation_(generation) {}

bool DictPopper::iterator::atEnd() const {
    return popper_ == nullptr || index_ >= popper_->data_.size();
}

void DictPopper::iterator::checkGeneration() const {
    if (popper_ != nullptr && popper_->generation_ != generation_) {
        throw RuntimeError("keys were registered while the popper was being iterated");
    }
}

const Value& DictPopper::iterator::operator*() const {
    checkGeneration();
    if (!current_) {
        current_ = popper_->take(index_);
    }
    return *current_;
}

DictPopper::iterator& DictPopper::iterator::operator++() {
    checkGeneration();
    if (!current_) {
        // Advancing past a key takes its value just as reading it would.
        popper_->take(index_);
    }
    current_.reset();
    ++index_;
    return *this;
}

namespace detail {

// The module keeps no state: loading it has nothing to do.
void loadDictPopper() {}

}  // namespace detail

}  // namespace mallorin
