// The call frame shared by every Python entry point.
//
// Memory layout, said once for the whole module: every array is read as one flat buffer in
// row-major (C) order; element (i, j) of an r × c matrix sits at i·c + j. Arrays are never
// copied: inputs are borrowed read-only, outputs borrowed writable and updated in place, and
// result arrays adopt the kernel's buffer.
//
// A call runs: bind the arguments (`Args`), convert each in parameter order, validate with
// the interpreter lock held, run the kernel with the lock released (`run_unlocked`), build
// the result. Validation failures are thrown as `ValueFailure` and end the call with
// ValueError; conversion failures end it with TypeError ("argument 'P': ...") or
// OverflowError. Kernels never see any of this: they take spans and return `Expected`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL mirel_ARRAY_API
#ifndef MIREL_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace mirel::py {

// ---- failures ------------------------------------------------------------------------------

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

// The module's exception for broken internal preconditions; derives from BaseException so that
// `except Exception` does not swallow it. Created once per process.
PyObject* internal_failure_type();

// Throws the kernel's error as ValueError, or returns its value.
template <class T>
T value_or_raise(Expected<T>&& r) {
    if (!r) value_error(std::move(r.error()));
    return std::move(*r);
}
inline void value_or_raise(Expected<void>&& r) {
    if (!r) value_error(std::move(r.error()));
}

// ---- owned references -------------------------------------------------------------------------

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

// ---- dtypes ------------------------------------------------------------------------------

// Element type of a NumPy dtype. Booleans are read as bytes (nonzero means true), so a bool
// array is borrowed as std::uint8_t; no parameter takes a uint8 array.
template <class T>
struct Dtype;
template <> struct Dtype<std::uint8_t> { static constexpr int num = NPY_BOOL; static constexpr const char* name = "bool"; };
template <> struct Dtype<std::int32_t> { static constexpr int num = NPY_INT32; static constexpr const char* name = "int32"; };
template <> struct Dtype<std::uint32_t> { static constexpr int num = NPY_UINT32; static constexpr const char* name = "uint32"; };
template <> struct Dtype<std::int64_t> { static constexpr int num = NPY_INT64; static constexpr const char* name = "int64"; };
template <> struct Dtype<std::uint64_t> { static constexpr int num = NPY_UINT64; static constexpr const char* name = "uint64"; };
template <> struct Dtype<float> { static constexpr int num = NPY_FLOAT32; static constexpr const char* name = "float32"; };
template <> struct Dtype<double> { static constexpr int num = NPY_FLOAT64; static constexpr const char* name = "float64"; };

// ---- borrowed arrays ----------------------------------------------------------------------

// A borrowed array argument with its parameter name. Valid for the duration of the call.
template <class T>
struct Array {
    PyArrayObject* obj = nullptr;
    const char* name = "";

    std::size_t size() const { return static_cast<std::size_t>(PyArray_SIZE(obj)); }
    int ndim() const { return PyArray_NDIM(obj); }
    std::size_t dim(int k) const { return static_cast<std::size_t>(PyArray_DIM(obj, k)); }
    bool c_contiguous() const { return PyArray_IS_C_CONTIGUOUS(obj); }
};

// A borrowed output array: writable, and no other borrow overlaps it.
template <class T>
struct Out : Array<T> {};

std::string contiguity_message(const char* name);

// Read-only flat view of an input array; ValueError "{name} must be C-contiguous" otherwise.
template <class T>
std::span<const T> sl(const Array<T>& a) {
    if (!a.c_contiguous()) value_error(contiguity_message(a.name));
    return {static_cast<const T*>(PyArray_DATA(a.obj)), a.size()};
}

// Writable flat view of an output array, same check.
template <class T>
std::span<T> sl_mut(const Out<T>& a) {
    if (!a.c_contiguous()) value_error(contiguity_message(a.name));
    return {static_cast<T*>(PyArray_DATA(a.obj)), a.size()};
}

// The same check and view as `sl`, for edge arrays and kNN results.
template <class T>
std::span<const T> contiguous(const Array<T>& a) {
    return sl(a);
}

// ---- binding and conversion -------------------------------------------------------------

// Parameter list of a function, read from the text signature that opens its docstring
// ("name(a, b, c=1)\n--\n\n..."): a parameter is required unless the signature shows a default.
struct Signature {
    explicit Signature(const char* doc);
    std::string function;
    std::vector<std::string> params;
    std::size_t required = 0;
};

class Borrows;

// The bound arguments of one call. Converters take the parameter's name, checked against the
// signature, and must be called in parameter order (asserted), so the first failing parameter
// is the one reported.
class Args {
public:
    Args(const Signature& sig, PyObject* args, PyObject* kwargs);
    ~Args();
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    // True when the parameter was omitted or passed as None.
    bool none(std::string_view p) const {
        const std::size_t i = index(p);
        return !bound_[i] || bound_[i] == Py_None;
    }

    template <class T>
    Array<T> array(std::string_view p) {
        const std::size_t i = next(p);
        return Array<T>{borrow(i, Dtype<T>::num, Dtype<T>::name, -1, false), param(i)};
    }
    template <class T>
    Array<T> array2d(std::string_view p) {
        const std::size_t i = next(p);
        return Array<T>{borrow(i, Dtype<T>::num, Dtype<T>::name, 2, false), param(i)};
    }
    template <class T>
    Out<T> output(std::string_view p) {
        const std::size_t i = next(p);
        return Out<T>{{borrow(i, Dtype<T>::num, Dtype<T>::name, -1, true), param(i)}};
    }
    template <class T>
    std::optional<Array<T>> opt_array(std::string_view p) {
        if (none(p)) return std::nullopt;
        return array<T>(p);
    }
    template <class T>
    std::optional<Array<T>> opt_array2d(std::string_view p) {
        if (none(p)) return std::nullopt;
        return array2d<T>(p);
    }

    std::uint32_t u32(std::string_view p, std::optional<std::uint32_t> dflt = std::nullopt);
    std::uint64_t u64(std::string_view p, std::optional<std::uint64_t> dflt = std::nullopt);
    double f64(std::string_view p, std::optional<double> dflt = std::nullopt);
    float f32(std::string_view p, std::optional<float> dflt = std::nullopt);
    bool boolean(std::string_view p, std::optional<bool> dflt = std::nullopt);
    std::string str(std::string_view p, std::optional<std::string> dflt = std::nullopt);

    std::optional<std::uint32_t> opt_u32(std::string_view p);
    std::optional<double> opt_f64(std::string_view p);
    std::optional<bool> opt_bool(std::string_view p);

    std::vector<double> seq_f64(std::string_view p);
    std::vector<std::uint32_t> seq_u32(std::string_view p);
    std::vector<std::uint64_t> seq_u64(std::string_view p);
    std::optional<std::vector<double>> opt_seq_f64(std::string_view p);

    const char* param(std::size_t i) const { return sig_.params[i].c_str(); }

private:
    std::size_t index(std::string_view p) const;  // the parameter's position; asserts it exists
    std::size_t next(std::string_view p);         // index(p), asserting parameter order
    PyObject* value(std::size_t i) const;  // bound value; the caller handles omitted parameters
    PyArrayObject* borrow(std::size_t i, int typenum, const char* dtype, int ndim, bool write);
    [[noreturn]] void rethrow_prefixed(std::size_t i);
    template <class X, class F>
    std::vector<X> sequence(std::size_t i, F&& element);

    const Signature& sig_;
    std::vector<PyObject*> bound_;  // borrowed references; nullptr when omitted
    std::uint64_t call_id_;
    std::size_t converted_ = 0;  // parameters before this one have been converted
};

// ---- running a kernel ----------------------------------------------------------------------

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

// ---- results ---------------------------------------------------------------------------

namespace detail {
PyObject* adopt(void* data, npy_intp n, int typenum, PyObject* owner);
PyObject* reshape2d(PyObject* flat, npy_intp rows, npy_intp cols);
}  // namespace detail

// A 1-D array that adopts the vector's buffer; the owner object frees it with the last array.
template <class T>
Ref to_array(std::vector<T>&& v) {
    auto* held = new std::vector<T>(std::move(v));
    PyObject* owner = PyCapsule_New(held, nullptr, [](PyObject* cap) {
        delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(cap, nullptr));
    });
    if (!owner) {
        delete held;
        throw PythonError{};
    }
    return Ref(check(detail::adopt(held->data(), static_cast<npy_intp>(held->size()), Dtype<T>::num, owner)));
}

// A 2-D (rows, cols) C-ordered view of the adopted buffer.
template <class T>
Ref to_array(std::vector<T>&& v, std::size_t rows, std::size_t cols) {
    MIREL_ASSERT(v.size() == rows * cols);
    Ref flat = to_array(std::move(v));
    return Ref(check(detail::reshape2d(flat.get(), static_cast<npy_intp>(rows), static_cast<npy_intp>(cols))));
}

// A new tuple that takes the references.
template <class... R>
PyObject* tuple(R&&... items) {
    PyObject* t = check(PyTuple_New(sizeof...(R)));
    Py_ssize_t k = 0;
    ((PyTuple_SET_ITEM(t, k++, items.release())), ...);
    return t;
}

inline PyObject* none() { Py_RETURN_NONE; }

}  // namespace mirel::py
