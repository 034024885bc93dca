#pragma once
// Single-instance classes. A class derived from Singleton may have exactly one instance in the
// process; the class keeps it as its INSTANCE, and named values read or written through the class
// reach that instance.
//
// Declaring one:
//
//     class KbdHook final : public mallorin::Singleton {
//         MALLORIN_SINGLETON(KbdHook, mallorin::Singleton, "kbdhook")
//     public:
//         ...
//     protected:
//         void construct() override;   // the class's own construction steps
//     };
//
//     KbdHook& hook = mallorin::Singleton::create<KbdHook>();   // ValueError on a second one
//     KbdHook& same = KbdHook::INSTANCE();                       // AttributeError when none
//
// Further arguments of MALLORIN_SINGLETON declare class-level values, {"NAME", value} each.
//
// Objects are made only by Singleton::create: it checks that the class (and none of its bases)
// has an INSTANCE yet, constructs the object (its C++ constructor only takes its arguments and
// does none of the class's work), registers it as the INSTANCE of that class, and only then runs
// construct(). The object is never destroyed: it stays registered and valid for the life of the
// process, also when construct() fails.
//
// Thread rules: creating instances and writing class-level values are not guarded; create single
// instances on one thread before others start. Reading an INSTANCE that no longer changes is safe
// from any thread.

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mallorin/errors.hpp"
#include "mallorin/value.hpp"

namespace mallorin {

class Singleton;

/// The runtime descriptor of one single-instance class: its qualified name, its base class's
/// descriptor, the class-level values it declares and its own INSTANCE. One per class, made by
/// MALLORIN_SINGLETON on first use and never destroyed.
class SingletonMeta {
  public:
    /// Class-level values declared by a class, by name.
    using Declared = std::vector<std::pair<std::string, Value>>;

    /// The name under which a class keeps its single instance.
    static constexpr std::string_view INSTANCE_NAME = "INSTANCE";

    /// `base` is null only for Singleton itself. A declared value cannot be named INSTANCE.
    SingletonMeta(std::string qualifiedName, const SingletonMeta* base, Declared declared = {});
    SingletonMeta(const SingletonMeta&) = delete;
    SingletonMeta& operator=(const SingletonMeta&) = delete;

    /// The module and the class name joined by ".", as in "mallorin.singleton.Global".
    const std::string& qualifiedName() const { return qualifiedName_; }
    /// The base class's descriptor; null for Singleton.
    const SingletonMeta* base() const { return base_; }
    /// True when this class is `other` or derives from it.
    bool isSubclassOf(const SingletonMeta& other) const;

    /// The class's own INSTANCE or, without one, that of its nearest base that has one; null when
    /// neither the class nor a base has one.
    Singleton* findInstance() const;
    /// As findInstance(), but AttributeError naming INSTANCE when there is none.
    Singleton& instance() const;
    /// True when this class itself holds an INSTANCE (not only a base).
    bool hasOwnInstance() const { return instance_.load() != nullptr; }

    /// The declared class-level value `name` of this class or its nearest base declaring it,
    /// otherwise the instance attribute `name` of the INSTANCE. AttributeError naming INSTANCE
    /// when it gets to the instance and there is none, naming `name` when the instance holds no
    /// such attribute. INSTANCE itself is an object, not a value: read it with instance() or the
    /// class's INSTANCE(); asking for it here gives TypeError (AttributeError when there is none).
    Value getClassAttribute(std::string_view name) const;
    /// Stores `value` as the instance attribute `name` of the INSTANCE, also when the class
    /// declares a value of that name (which stays what getClassAttribute returns). AttributeError
    /// naming INSTANCE when there is no INSTANCE; TypeError for the name INSTANCE itself.
    void setClassAttribute(std::string_view name, Value value);
    /// With the name INSTANCE: puts `object` in place as this class's own INSTANCE (never on a
    /// base). Any other name gives TypeError: instance attributes hold values.
    void setClassAttribute(std::string_view name, Singleton& object);

  private:
    friend class Singleton;

    /// Fails with the "Only one instance of ..." ValueError when the class or a base has an
    /// INSTANCE.
    void checkConstruction() const;
    [[noreturn]] void throwNoInstance() const;

    /// Module and class name.
    std::string qualifiedName_;
    /// The base class's descriptor; null for Singleton.
    const SingletonMeta* base_;
    /// Declared class-level values, in declaration order.
    Declared declared_;
    /// This class's own INSTANCE; null until the first construction. Never owned: instances live
    /// for the whole process.
    std::atomic<Singleton*> instance_{nullptr};
};

/// Base of every single-instance class. Never constructed itself.
class Singleton {
  public:
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

    /// Singleton's own descriptor, "mallorin.singleton.Singleton".
    static SingletonMeta& meta();
    /// Singleton's INSTANCE (none unless one was put in place): AttributeError naming INSTANCE.
    static Singleton& INSTANCE() { return meta().instance(); }
    static Value getClassAttribute(std::string_view name) { return meta().getClassAttribute(name); }
    static void setClassAttribute(std::string_view name, Value value) {
        meta().setClassAttribute(name, std::move(value));
    }
    static void setClassAttribute(std::string_view name, Singleton& object) {
        meta().setClassAttribute(name, object);
    }

    /// Creates the single instance of `T`: checks, constructs, registers, then runs construct().
    /// ValueError "Only one instance of <qualified name> can be created" when `T` or one of its
    /// bases has an INSTANCE already. A failing construct() leaves the object registered.
    template <class T, class... Args>
    static T& create(Args&&... args);

    /// The descriptor of the object's own class.
    virtual const SingletonMeta& classMeta() const { return meta(); }

    /// True when the object holds the instance attribute `name`.
    bool hasAttribute(std::string_view name) const;
    /// The instance attribute `name`; AttributeError naming `name` and the object's class.
    const Value& getAttribute(std::string_view name) const;
    /// Creates or replaces the instance attribute `name`.
    void setAttribute(std::string_view name, Value value);

  protected:
    /// Only Singleton::create constructs; any other construction fails with RuntimeError.
    Singleton();
    /// Registered instances are never destroyed.
    virtual ~Singleton() = default;

    /// The class's own construction steps, run after the object has been registered.
    virtual void construct() {}

  private:
    /// Marks `meta` as the class whose object create() is about to construct.
    static void beginConstruction(const SingletonMeta& meta);
    static void endConstruction();

    /// Instance attributes, by name, in the order first written.
    std::vector<std::pair<std::string, Value>> attributes_;
};

namespace detail {

/// The INSTANCE of `T` (own or inherited) as a `T`; TypeError when the inherited one is not a `T`.
template <class T>
T& instanceAs(const SingletonMeta& meta) {
    Singleton& object = meta.instance();
    if (T* typed = dynamic_cast<T*>(&object)) {
        return *typed;
    }
    throw TypeError("the INSTANCE of " + meta.qualifiedName() + " is a " +
                    object.classMeta().qualifiedName() + " object");
}

}  // namespace detail

template <class T, class... Args>
T& Singleton::create(Args&&... args) {
    static_assert(std::is_base_of_v<Singleton, T> && !std::is_same_v<T, Singleton>,
                  "only classes derived from Singleton are created here");
    static_assert(std::is_same_v<typename T::MallorinSingletonClass, T>,
                  "declare the class with MALLORIN_SINGLETON");
    SingletonMeta& meta = T::meta();
    meta.checkConstruction();
    beginConstruction(meta);
    T* object = nullptr;
    try {
        object = new T(std::forward<Args>(args)...);
    } catch (...) {
        endConstruction();
        throw;
    }
    endConstruction();
    meta.instance_.store(object);
    static_cast<Singleton*>(object)->construct();
    return *object;
}

}  // namespace mallorin

/// Declares `Class` a single-instance class derived from `Base`, defined in the module `module`
/// (a string literal; the qualified name is module + "." + Class). Optional further arguments
/// declare class-level values: {"NAME", value}, ... Gives the class meta(), a typed INSTANCE(),
/// getClassAttribute and setClassAttribute, and lets Singleton::create reach a private
/// constructor. Leaves the access at private.
#define MALLORIN_SINGLETON(Class, Base, module, ...)                                             \
  public:                                                                                        \
    using MallorinSingletonClass = Class;                                                        \
    static ::mallorin::SingletonMeta& meta() {                                                   \
        static ::mallorin::SingletonMeta& descriptor = *new ::mallorin::SingletonMeta(           \
            module "." #Class, &Base::meta(), ::mallorin::SingletonMeta::Declared{__VA_ARGS__}); \
        return descriptor;                                                                       \
    }                                                                                            \
    static Class& INSTANCE() {                                                                   \
        return ::mallorin::detail::instanceAs<Class>(meta());                                    \
    }                                                                                            \
    static ::mallorin::Value getClassAttribute(std::string_view name) {                          \
        return meta().getClassAttribute(name);                                                   \
    }                                                                                            \
    static void setClassAttribute(std::string_view name, ::mallorin::Value value) {              \
        meta().setClassAttribute(name, std::move(value));                                        \
    }                                                                                            \
    static void setClassAttribute(std::string_view name, ::mallorin::Singleton& object) {        \
        meta().setClassAttribute(name, object);                                                  \
    }                                                                                            \
    const ::mallorin::SingletonMeta& classMeta() const override {                                \
        return meta();                                                                           \
    }                                                                                            \
                                                                                                 \
  private:                                                                                       \
    friend class ::mallorin::Singleton;

namespace mallorin {

/// The ready-made single-instance class: a process-wide namespace of named values. Its instance
/// is created by mallorin::load().
class Global final : public Singleton {
    MALLORIN_SINGLETON(Global, Singleton, "mallorin.singleton")
    Global() = default;
};

}  // namespace mallorin
