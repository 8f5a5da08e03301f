// Result objects: arrays that adopt a kernel's buffer, tuples, None.
#pragma once

#include <cstddef>
#include <vector>

#include "py/arrays.hpp"
#include "py/ref.hpp"

namespace mirel::py {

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
