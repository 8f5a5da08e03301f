// An owned reference to a Python object.
#pragma once

#include <utility>

#include "py/failures.hpp"

namespace mirel::py {

class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* o) : o_(o) {}  // steals
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
    Ref& operator=(Ref&& r) noexcept {
        std::swap(o_, r.o_);
        return *this;
    }
    ~Ref() { Py_XDECREF(o_); }
    PyObject* get() const { return o_; }
    PyObject* release() { return std::exchange(o_, nullptr); }
    explicit operator bool() const { return o_ != nullptr; }

private:
    PyObject* o_ = nullptr;
};

// Throws PythonError when a C API call returned NULL.
inline PyObject* check(PyObject* o) {
    if (!o) throw PythonError{};
    return o;
}

}  // namespace mirel::py
