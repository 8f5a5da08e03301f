#include "py/results.hpp"

namespace mirel::py {

namespace detail {

// Wraps data in a 1-D NumPy array without copying and sets owner as the array's base, so the
// buffer lives as long as the array. The owner reference is consumed on every path, failures
// included.
PyObject* adopt(void* data, npy_intp n, int typenum, PyObject* owner) {
    npy_intp dims[1] = {n};
    PyObject* arr = PyArray_SimpleNewFromData(1, dims, typenum, data);
    if (!arr) {
        Py_DECREF(owner);
        return nullptr;
    }
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), owner) < 0) {  // steals owner
        Py_DECREF(arr);
        return nullptr;
    }
    return arr;
}

PyObject* reshape2d(PyObject* flat, npy_intp rows, npy_intp cols) {
    npy_intp dims[2] = {rows, cols};
    PyArray_Dims shape{dims, 2};
    return PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat), &shape, NPY_CORDER);
}

}  // namespace detail

}  // namespace mirel::py
