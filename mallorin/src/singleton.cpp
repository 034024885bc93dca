#include "mallorin/singleton.hpp"

#include <algorithm>

#include "loadsteps.hpp"

namespace mallorin {

namespace {

/// The descriptor of the class whose object Singleton::create is constructing on this thread;
/// null outside create.
thread_local const SingletonMeta* constructing = nullptr;

std::string quoted(std::string_view name) {
    return "'" + std::string(name) + "'";
}

}  // namespace

SingletonMeta::SingletonMeta(std::string qualifiedName, const SingletonMeta* base,
                             Declared declared)
    : qualifiedName_(std::move(qualifiedName)), base_(base), declared_(std::move(declared)) {
    for (const auto& [name, value] : declared_) {
        if (name == INSTANCE_NAME) {
            throw ValueError(qualifiedName_ + " cannot declare a class-level value named " +
                             std::string(INSTANCE_NAME));
        }
    }
}

bool SingletonMeta::isSubclassOf(const SingletonMeta& other) const {
    for (const SingletonMeta* meta = this; meta != nullptr; meta = meta->base_) {
        if (meta == &other) {
            return true;
        }
    }
    return false;
}

Singleton* SingletonMeta::findInstance() const {
    for (const SingletonMeta* meta = this; meta != nullptr; meta = meta->base_) {
        if (Singleton* object = meta->instance_.load()) {
            return object;
        }
    }
    return nullptr;
}

void SingletonMeta::throwNoInstance() const {
    throw AttributeError("type object " + quoted(qualifiedName_) + " has no attribute " +
                         quoted(INSTANCE_NAME));
}

Singleton& SingletonMeta::instance() const {
    Singleton* object = findInstance();
    if (object == nullptr) {
        throwNoInstance();
    }
    return *object;
}

Value SingletonMeta::getClassAttribute(std::string_view name) const {
    for (const SingletonMeta* meta = this; meta != nullptr; meta = meta->base_) {
        auto it = std::find_if(meta->declared_.begin(), meta->declared_.end(),
                               [name](const auto& entry) { return entry.first == name; });
        if (it != meta->declared_.end()) {
            return it->second;
        }
    }
    Singleton& object = instance();
    if (name == INSTANCE_NAME) {
        throw TypeError("the INSTANCE of " + qualifiedName_ +
                        " is an object, not a value: read it with INSTANCE()");
    }
    return object.getAttribute(name);
}

void SingletonMeta::setClassAttribute(std::string_view name, Value value) {
    if (name == INSTANCE_NAME) {
        throw TypeError("the INSTANCE of " + qualifiedName_ +
                        " holds a single-instance object, not a value");
    }
    instance().setAttribute(name, std::move(value));
}

void SingletonMeta::setClassAttribute(std::string_view name, Singleton& object) {
    if (name != INSTANCE_NAME) {
        throw TypeError("the class-level value " + quoted(name) + " of " + qualifiedName_ +
                        " would be an object: instance attributes hold values");
    }
    instance_.store(&object);
}

void SingletonMeta::checkConstruction() const {
    if (findInstance() != nullptr) {
        throw ValueError("Only one instance of " + qualifiedName_ + " can be created");
    }
}

SingletonMeta& Singleton::meta() {
    static SingletonMeta& descriptor = *new SingletonMeta("mallorin.singleton.Singleton", nullptr);
    return descriptor;
}

Singleton::Singleton() {
    if (constructing == nullptr) {
        throw RuntimeError("single-instance objects are made by Singleton::create only");
    }
    // One object per create(): a nested construction on this thread is not this one.
    constructing = nullptr;
}

void Singleton::beginConstruction(const SingletonMeta& meta) {
    constructing = &meta;
}

void Singleton::endConstruction() {
    constructing = nullptr;
}

bool Singleton::hasAttribute(std::string_view name) const {
    return std::any_of(attributes_.begin(), attributes_.end(),
                       [name](const auto& entry) { return entry.first == name; });
}

const Value& Singleton::getAttribute(std::string_view name) const {
    auto it = std::find_if(attributes_.begin(), attributes_.end(),
                           [name](const auto& entry) { return entry.first == name; });
    if (it == attributes_.end()) {
        throw AttributeError(quoted(classMeta().qualifiedName()) + " object has no attribute " +
                             quoted(name));
    }
    return it->second;
}

void Singleton::setAttribute(std::string_view name, Value value) {
    auto it = std::find_if(attributes_.begin(), attributes_.end(),
                           [name](const auto& entry) { return entry.first == name; });
    if (it != attributes_.end()) {
        it->second = std::move(value);
    } else {
        attributes_.emplace_back(std::string(name), std::move(value));
    }
}

namespace detail {

void loadSingleton() {
    if (Global::meta().findInstance() == nullptr) {
        Singleton::create<Global>();
    }
}

}  // namespace detail

}  // namespace mallorin
