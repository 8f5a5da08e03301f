// How a call fails. Everything below the entry point throws one of these; `call` (call.hpp)
// catches them and sets the matching Python exception.
#pragma once

#include <string>
#include <utility>

#include "base/error.hpp"
#include "py/python.hpp"

namespace mirel::py {

// A Python exception is already set; unwind to the entry point and return NULL.
struct PythonError {};

// A validation or kernel error: ValueError with this message, verbatim.
struct ValueFailure {
    std::string message;
};

// A kernel error reported as RuntimeError (the eigensolver's failure).
struct RuntimeFailure {
    std::string message;
};

[[noreturn]] inline void value_error(std::string message) { throw ValueFailure{std::move(message)}; }

// Throws the kernel's error as ValueError, or returns its value.
template <class T>
T value_or_raise(Expected<T>&& r) {
    if (!r) value_error(std::move(r.error()));
    return std::move(*r);
}
inline void value_or_raise(Expected<void>&& r) {
    if (!r) value_error(std::move(r.error()));
}

// The module's exception for broken internal preconditions; derives from BaseException so that
// `except Exception` does not swallow it. Created once per process.
PyObject* internal_failure_type();

// Sets the internal-failure exception with this message.
void set_internal_failure(const char* message);

// Sets the internal-failure exception and unwinds.
[[noreturn]] void throw_internal(const std::string& message);

// Sets TypeError "argument 'P': message" and unwinds.
[[noreturn]] void throw_type_error(const char* param, const std::string& message);

}  // namespace mirel::py
