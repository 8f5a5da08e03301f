#include "py/failures.hpp"

namespace mirel::py {

PyObject* internal_failure_type() {
    // Lives until the process ends, like the function objects.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "mirel.InternalFailure",
        "A broken internal precondition of mirel: a violated invariant, an output array that is\n"
        "not writeable, or an array borrowed for writing while also borrowed elsewhere.",
        PyExc_BaseException, nullptr);
    return type;
}

void set_internal_failure(const char* message) {
    PyObject* type = internal_failure_type();
    if (!type) return;  // the error of creating it is set
    PyErr_SetString(type, message);
}

void throw_internal(const std::string& message) {
    set_internal_failure(message.c_str());
    throw PythonError{};
}

void throw_type_error(const char* param, const std::string& message) {
    PyErr_Format(PyExc_TypeError, "argument '%s': %s", param, message.c_str());
    throw PythonError{};
}

}  // namespace mirel::py
