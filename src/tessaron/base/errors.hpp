// Error kinds of the study library.
//
// Three channels are kept apart: misuse of an operation throws
// InvalidArgument (WrongType where a value has the wrong type), data that
// cannot be analysed throws ValidationError, and an expected failure is a
// result (an empty table, NaN). All of them derive from tessaron::Error, so a
// caller such as the command-line tool or the web server can catch one type.
// The message text is part of the interface: callers and tests compare it.
#pragma once

#include <stdexcept>
#include <string>

namespace tessaron {

/// Base of every error the library throws on purpose.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An operation was called with an argument it does not accept.
class InvalidArgument : public Error {
 public:
  using Error::Error;
};

/// An argument or cell has the wrong type for the operation.
class WrongType : public Error {
 public:
  using Error::Error;
};

/// The data cannot be analysed (too few valid rows, missing columns...).
/// It carries only its message.
class ValidationError : public Error {
 public:
  using Error::Error;
};

}  // namespace tessaron
