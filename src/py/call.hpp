// Running a call: the kernel with the interpreter lock released, and every failure mapped to
// its Python exception.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "py/args.hpp"

namespace mirel::py {

// Runs f with the interpreter lock released. Exceptions thrown by f (or on the pool's workers
// inside f) are carried across and rethrown once the lock is held again.
template <class F>
auto run_unlocked(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        Py_BEGIN_ALLOW_THREADS
        try {
            f();
        } catch (...) {
            error = std::current_exception();
        }
        Py_END_ALLOW_THREADS
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<R> result;
        Py_BEGIN_ALLOW_THREADS
        try {
            result.emplace(f());
        } catch (...) {
            error = std::current_exception();
        }
        Py_END_ALLOW_THREADS
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

// The whole call: binds, runs `body` and maps every failure to its Python exception. Borrows
// are released before returning, on success and on failure.
using Body = PyObject* (*)(Args&);
PyObject* call(const Signature& sig, PyObject* args, PyObject* kwargs, Body body);

}  // namespace mirel::py
