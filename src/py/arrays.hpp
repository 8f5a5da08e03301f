// Borrowed NumPy arrays and their flat views.
//
// Memory layout, said once for the whole module: every array is read as one flat buffer in
// row-major (C) order; element (i, j) of an r × c matrix sits at i·c + j. Arrays are never
// copied: inputs are borrowed read-only, outputs borrowed writable and updated in place, and
// result arrays adopt the kernel's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "py/failures.hpp"

namespace mirel::py {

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

// A borrowed array argument with its parameter name. Valid for the duration of the call.
template <class T>
struct Array {
    PyArrayObject* obj = nullptr;
    const char* name = "";

    std::size_t size() const { return static_cast<std::size_t>(PyArray_SIZE(obj)); }
    int ndim() const { return PyArray_NDIM(obj); }
    std::size_t dim(int k) const { return static_cast<std::size_t>(PyArray_DIM(obj, k)); }
    bool c_contiguous() const { return PyArray_IS_C_CONTIGUOUS(obj); }
    bool aligned() const { return PyArray_ISALIGNED(obj); }
};

// A borrowed output array: writable, and no other borrow overlaps it.
template <class T>
struct Out : Array<T> {};

namespace detail {
// ValueError "{name} must be C-contiguous", or "{name} must be aligned" for an array whose
// data sits at an address that is not a multiple of its element size (a view at a byte
// offset of another buffer): kernels read elements through typed pointers.
template <class T>
void check_flat(const Array<T>& a) {
    if (!a.c_contiguous()) value_error(std::string(a.name) + " must be C-contiguous");
    if (a.size() != 0 && !a.aligned()) value_error(std::string(a.name) + " must be aligned");
}
}  // namespace detail

// Read-only flat view of an input array.
template <class T>
std::span<const T> sl(const Array<T>& a) {
    detail::check_flat(a);
    return {static_cast<const T*>(PyArray_DATA(a.obj)), a.size()};
}

// Writable flat view of an output array, same checks.
template <class T>
std::span<T> sl_mut(const Out<T>& a) {
    detail::check_flat(a);
    return {static_cast<T*>(PyArray_DATA(a.obj)), a.size()};
}

// The same checks and view as `sl`, for edge arrays and kNN results.
template <class T>
std::span<const T> contiguous(const Array<T>& a) {
    return sl(a);
}

}  // namespace mirel::py
