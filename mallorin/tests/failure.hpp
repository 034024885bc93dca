#pragma once
// Checks that an action fails with one failure kind of the package and, when given, one exact
// message.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <typeinfo>

#include <mallorin/errors.hpp>

namespace mallorin::testing {

/// The failure kinds of errors.hpp, for tables of expected failures.
enum class Failure { Value, Attribute, Key, Index, Type, Arithmetic, Runtime };

inline const char* failureName(Failure kind) {
    switch (kind) {
        case Failure::Value:
            return "ValueError";
        case Failure::Attribute:
            return "AttributeError";
        case Failure::Key:
            return "KeyError";
        case Failure::Index:
            return "IndexError";
        case Failure::Type:
            return "TypeError";
        case Failure::Arithmetic:
            return "ArithmeticError";
        case Failure::Runtime:
            return "RuntimeError";
    }
    return "?";
}

inline const std::type_info& failureType(Failure kind) {
    switch (kind) {
        case Failure::Value:
            return typeid(ValueError);
        case Failure::Attribute:
            return typeid(AttributeError);
        case Failure::Key:
            return typeid(KeyError);
        case Failure::Index:
            return typeid(IndexError);
        case Failure::Type:
            return typeid(TypeError);
        case Failure::Arithmetic:
            return typeid(ArithmeticError);
        case Failure::Runtime:
            return typeid(RuntimeError);
    }
    return typeid(Error);
}

/// Success when `action` throws exactly the error class of `kind` (not a relative) and, when
/// `message` is given, with exactly that message.
inline ::testing::AssertionResult failsWith(const std::function<void()>& action, Failure kind,
                                            const std::optional<std::string>& message) {
    try {
        action();
    } catch (const Error& error) {
        if (typeid(error) != failureType(kind)) {
            return ::testing::AssertionFailure()
                   << "expected a " << failureName(kind) << ", got another kind with the message \""
                   << error.what() << "\"";
        }
        if (message && *message != error.what()) {
            return ::testing::AssertionFailure()
                   << "expected the message \"" << *message << "\", got \"" << error.what() << "\"";
        }
        return ::testing::AssertionSuccess();
    } catch (const std::exception& error) {
        return ::testing::AssertionFailure()
               << "expected a " << failureName(kind) << ", got \"" << error.what() << "\"";
    }
    return ::testing::AssertionFailure()
           << "expected a " << failureName(kind) << ", nothing failed";
}

}  // namespace mallorin::testing
