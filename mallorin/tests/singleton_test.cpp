#include <mallorin/mallorin.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "failure.hpp"

using mallorin::Global;
using mallorin::Singleton;
using mallorin::Value;
using mallorin::testing::failsWith;
using mallorin::testing::Failure;

// Every class-level state lives for the whole process, so each test uses classes of its own.
namespace singleton_test {

/// A base and a derived class, base constructed first.
class A1 : public Singleton {
    MALLORIN_SINGLETON(A1, Singleton, "singleton_test")
  protected:
    A1() = default;
};
class B1 final : public A1 {
    MALLORIN_SINGLETON(B1, A1, "singleton_test")
    B1() = default;
};

/// A base and a derived class, derived constructed first.
class A2 : public Singleton {
    MALLORIN_SINGLETON(A2, Singleton, "singleton_test")
  protected:
    A2() = default;
};
class B2 final : public A2 {
    MALLORIN_SINGLETON(B2, A2, "singleton_test")
    B2() = default;
};

/// A base and a derived class, base constructed first (a second pair).
class A3 : public Singleton {
    MALLORIN_SINGLETON(A3, Singleton, "singleton_test")
  protected:
    A3() = default;
};
class B3 final : public A3 {
    MALLORIN_SINGLETON(B3, A3, "singleton_test")
    B3() = default;
};

/// A base and a derived class whose INSTANCE is put in place by hand.
class A4 : public Singleton {
    MALLORIN_SINGLETON(A4, Singleton, "singleton_test")
  protected:
    A4() = default;
};
class B4 final : public A4 {
    MALLORIN_SINGLETON(B4, A4, "singleton_test")
    B4() = default;
};

/// Never constructed.
class Untouched final : public Singleton {
    MALLORIN_SINGLETON(Untouched, Singleton, "singleton_test")
    Untouched() = default;
};

/// Declares class-level values; a derived class declares one of the same name again.
class Declaring : public Singleton {
    MALLORIN_SINGLETON(Declaring, Singleton, "singleton_test", {"LIMIT", 3}, {"LABEL", "base"})
  protected:
    Declaring() = default;
};
class DeclaringAgain final : public Declaring {
    MALLORIN_SINGLETON(DeclaringAgain, Declaring, "singleton_test", {"LABEL", "derived"})
    DeclaringAgain() = default;
};

/// Declares a value and is never constructed.
class DeclaredOnly final : public Singleton {
    MALLORIN_SINGLETON(DeclaredOnly, Singleton, "singleton_test", {"MODE", "fast"})
    DeclaredOnly() = default;
};

/// Its own construction steps fail after registration.
class Failing final : public Singleton {
    MALLORIN_SINGLETON(Failing, Singleton, "singleton_test")
  public:
    int value() const { return value_; }

  protected:
    void construct() override { throw std::runtime_error("native library missing"); }

  private:
    explicit Failing(int value) : value_(value) {}
    int value_;
};

/// Records what its own construction steps see, and takes constructor arguments.
class Recording final : public Singleton {
    MALLORIN_SINGLETON(Recording, Singleton, "singleton_test")
  public:
    const std::string& name() const { return name_; }
    bool registeredBeforeConstruct() const { return registeredBeforeConstruct_; }

  protected:
    void construct() override { registeredBeforeConstruct_ = &INSTANCE() == this; }

  private:
    explicit Recording(std::string name) : name_(std::move(name)) {}
    std::string name_;
    bool registeredBeforeConstruct_ = false;
};

/// A class whose C++ constructor is public, to show that only create() can make one.
class Public final : public Singleton {
    MALLORIN_SINGLETON(Public, Singleton, "singleton_test")
  public:
    Public() = default;
};

}  // namespace singleton_test

using namespace singleton_test;

namespace {

/// The package is loaded by every test, as a program does first thing.
class SingletonTest : public ::testing::Test {
  protected:
    void SetUp() override { mallorin::load(); }
};

struct FailureCase {
    const char* what;
    std::function<void()> action;
    Failure kind;
    std::string message;
};

void runFailures(const FailureCase* cases, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(failsWith(cases[i].action, cases[i].kind, cases[i].message));
    }
}

}  // namespace

TEST_F(SingletonTest, FailedConstructionsAndReadsNameTheRightThing) {
    Global& global = Global::INSTANCE();
    A1& a1 = Singleton::create<A1>();
    Failing* failing = nullptr;
    try {
        Singleton::create<Failing>(7);
    } catch (const std::runtime_error&) {
        failing = &Failing::INSTANCE();
    }
    ASSERT_NE(failing, nullptr);

    const FailureCase cases[] = {
        // Global exists from load(): a second one is refused, naming the qualified name.
        {"second Global", [] { Singleton::create<Global>(); }, Failure::Value,
         "Only one instance of mallorin.singleton.Global can be created"},
        {"second A1", [] { Singleton::create<A1>(); }, Failure::Value,
         "Only one instance of singleton_test.A1 can be created"},
        // B1 inherits A1's INSTANCE, so it can never be constructed; the message names B1.
        {"B1 after A1", [] { Singleton::create<B1>(); }, Failure::Value,
         "Only one instance of singleton_test.B1 can be created"},
        // construct() failed, yet the class stays registered.
        {"second Failing", [] { Singleton::create<Failing>(8); }, Failure::Value,
         "Only one instance of singleton_test.Failing can be created"},
        // Without an INSTANCE every read of an undeclared name and every write names INSTANCE.
        {"read through a class never constructed", [] { Untouched::getClassAttribute("colour"); },
         Failure::Attribute, "type object 'singleton_test.Untouched' has no attribute 'INSTANCE'"},
        {"write through a class never constructed",
         [] { Untouched::setClassAttribute("colour", "red"); }, Failure::Attribute,
         "type object 'singleton_test.Untouched' has no attribute 'INSTANCE'"},
        {"read of an undeclared name through a class that declares others",
         [] { DeclaredOnly::getClassAttribute("SPEED"); }, Failure::Attribute,
         "type object 'singleton_test.DeclaredOnly' has no attribute 'INSTANCE'"},
        {"INSTANCE of a class never constructed", [] { Untouched::INSTANCE(); }, Failure::Attribute,
         "type object 'singleton_test.Untouched' has no attribute 'INSTANCE'"},
        {"INSTANCE of Singleton", [] { Singleton::INSTANCE(); }, Failure::Attribute,
         "type object 'mallorin.singleton.Singleton' has no attribute 'INSTANCE'"},
        {"INSTANCE of Singleton through getClassAttribute",
         [] { Singleton::getClassAttribute("INSTANCE"); }, Failure::Attribute,
         "type object 'mallorin.singleton.Singleton' has no attribute 'INSTANCE'"},
        // With an INSTANCE, a name held nowhere is named itself, with the instance's class.
        {"read of a name never written through Global",
         [] { Global::getClassAttribute("neverWritten"); }, Failure::Attribute,
         "'mallorin.singleton.Global' object has no attribute 'neverWritten'"},
        {"read through B1 of a name A1's instance lacks",
         [] { B1::getClassAttribute("neverWritten"); }, Failure::Attribute,
         "'singleton_test.A1' object has no attribute 'neverWritten'"},
        // Typed access cannot hand out A1's instance as a B1.
        {"typed INSTANCE of B1", [] { B1::INSTANCE(); }, Failure::Type,
         "the INSTANCE of singleton_test.B1 is a singleton_test.A1 object"},
        // Only create() makes single-instance objects.
        {"construction outside create", [] { std::make_unique<Public>(); }, Failure::Runtime,
         "single-instance objects are made by Singleton::create only"},
    };
    runFailures(cases, std::size(cases));

    // Every failure above left the registered instances as they were, and usable.
    EXPECT_EQ(&Global::INSTANCE(), &global);
    EXPECT_EQ(&A1::INSTANCE(), &a1);
    EXPECT_EQ(&Failing::INSTANCE(), failing);
    EXPECT_EQ(Failing::INSTANCE().value(), 7);
    Failing::setClassAttribute("state", "still usable");
    EXPECT_EQ(Failing::getClassAttribute("state"), Value("still usable"));
    EXPECT_FALSE(Untouched::meta().hasOwnInstance());
    EXPECT_FALSE(B1::meta().hasOwnInstance());
    EXPECT_FALSE(Public::meta().hasOwnInstance());
}

TEST_F(SingletonTest, BaseAndDerivedInBothOrders) {
    // Base first: the derived class inherits the base's INSTANCE and reads and writes reach it.
    A3& a3 = Singleton::create<A3>();
    EXPECT_THROW(Singleton::create<B3>(), mallorin::ValueError);
    EXPECT_EQ(&B3::meta().instance(), &a3);
    B3::setClassAttribute("size", 4);
    EXPECT_EQ(a3.getAttribute("size"), Value(4));
    EXPECT_EQ(B3::getClassAttribute("size"), Value(4));
    EXPECT_EQ(A3::getClassAttribute("size"), Value(4));

    // Derived first: the INSTANCE is stored on the derived class only, so the base can still be
    // constructed once; then each holds its own.
    B2& b2 = Singleton::create<B2>();
    EXPECT_TRUE(B2::meta().hasOwnInstance());
    EXPECT_FALSE(A2::meta().hasOwnInstance());
    A2& a2 = Singleton::create<A2>();
    EXPECT_EQ(&A2::INSTANCE(), &a2);
    EXPECT_EQ(&B2::INSTANCE(), &b2);
    EXPECT_NE(static_cast<A2*>(&b2), &a2);
    EXPECT_THROW(Singleton::create<A2>(), mallorin::ValueError);
    EXPECT_THROW(Singleton::create<B2>(), mallorin::ValueError);
    EXPECT_EQ(&B2::INSTANCE(), &b2);
}

TEST_F(SingletonTest, ClassLevelValues) {
    // The derived class first, so that both can have an instance.
    Singleton::create<DeclaringAgain>();
    Singleton::create<Declaring>();

    // Writes through a class land on its instance; declared values shadow them for reads.
    Global::setClassAttribute("answer", 42);
    Global::setClassAttribute("answer", Value(mallorin::List{4, 2}));
    Declaring::setClassAttribute("LIMIT", 10);
    Declaring::setClassAttribute("extra", "instance only");

    struct Case {
        const char* what;
        std::function<Value()> read;
        Value expected;
    };
    const Case cases[] = {
        {"Global reads back its last write", [] { return Global::getClassAttribute("answer"); },
         mallorin::List{4, 2}},
        {"Global's INSTANCE holds it as an instance attribute",
         [] { return Global::INSTANCE().getAttribute("answer"); }, mallorin::List{4, 2}},
        {"a declared value wins over a written one",
         [] { return Declaring::getClassAttribute("LIMIT"); }, 3},
        {"the instance attribute holds the written one",
         [] { return Declaring::INSTANCE().getAttribute("LIMIT"); }, 10},
        {"an undeclared name reads from the instance",
         [] { return Declaring::getClassAttribute("extra"); }, "instance only"},
        {"a derived class's declaration comes first",
         [] { return DeclaringAgain::getClassAttribute("LABEL"); }, "derived"},
        {"a base's declaration is inherited",
         [] { return DeclaringAgain::getClassAttribute("LIMIT"); }, 3},
        {"a declared value needs no instance",
         [] { return DeclaredOnly::getClassAttribute("MODE"); }, "fast"},
        {"the base keeps its own declaration", [] { return Declaring::getClassAttribute("LABEL"); },
         "base"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.read(), c.expected);
    }

    // INSTANCE is an object: reading it as a value is refused, writing it needs an object.
    EXPECT_THROW(Global::getClassAttribute("INSTANCE"), mallorin::TypeError);
    EXPECT_THROW(Global::setClassAttribute("INSTANCE", 1), mallorin::TypeError);
    EXPECT_THROW(Global::setClassAttribute("other", Global::INSTANCE()), mallorin::TypeError);
}

TEST_F(SingletonTest, InstanceCanBePutInPlaceOnTheClassItself) {
    // Writing INSTANCE stores it on the class written through, never on a base.
    Singleton::create<A4>();
    B4::setClassAttribute("INSTANCE", A4::INSTANCE());
    EXPECT_TRUE(B4::meta().hasOwnInstance());
    EXPECT_EQ(&B4::meta().instance(), &A4::INSTANCE());
    EXPECT_THROW(Singleton::create<B4>(), mallorin::ValueError);
}

TEST_F(SingletonTest, RegistrationComesBeforeTheClassesOwnSteps) {
    Recording& recording = Singleton::create<Recording>("keyboard");
    EXPECT_TRUE(recording.registeredBeforeConstruct());
    EXPECT_EQ(recording.name(), "keyboard");
    EXPECT_EQ(&Recording::INSTANCE(), &recording);
    EXPECT_EQ(Recording::meta().qualifiedName(), "singleton_test.Recording");
    EXPECT_EQ(&recording.classMeta(), &Recording::meta());
}

TEST_F(SingletonTest, LoadCreatesGlobalOnce) {
    Global& global = Global::INSTANCE();
    mallorin::load();
    EXPECT_EQ(&Global::INSTANCE(), &global);
    EXPECT_EQ(Global::meta().qualifiedName(), "mallorin.singleton.Global");
    EXPECT_TRUE(Global::meta().isSubclassOf(Singleton::meta()));
}
