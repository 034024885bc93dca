#pragma once
// The failure kinds of the package. Callers catch the kind they handle: the application's top
// level, for one, catches ValueError only.

#include <stdexcept>
#include <string>

namespace mallorin {

/// Base of every failure the package raises; carries the message text.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A failed check of an argument or a stored value.
class ValueError : public Error {
  public:
    using Error::Error;
};

/// A named attribute that a class or instance does not hold.
class AttributeError : public Error {
  public:
    using Error::Error;
};

/// A dictionary key that is missing.
class KeyError : public Error {
  public:
    using Error::Error;
};

/// A list index outside the list.
class IndexError : public Error {
  public:
    using Error::Error;
};

/// A value of a kind the operation cannot take.
class TypeError : public Error {
  public:
    using Error::Error;
};

/// Division by zero, infinity or overflow.
class ArithmeticError : public Error {
  public:
    using Error::Error;
};

/// A generic runtime failure, such as "Not implemented".
class RuntimeError : public Error {
  public:
    using Error::Error;
};

}  // namespace mallorin
