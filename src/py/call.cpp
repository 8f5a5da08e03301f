/*
 * Binds the arguments and runs the body inside one try block, turning each failure into its Python
 * exception and returning nullptr. The bound Args, together with their borrows, are destroyed
 * before any handler runs.
 */
#include "py/call.hpp"

#include <exception>
#include <new>

namespace mirel::py {

PyObject* call(const Signature& sig, PyObject* args, PyObject* kwargs, Body body) {
    try {
        Args bound(sig, args, kwargs);
        return body(bound);
    } catch (const PythonError&) {
    } catch (const ValueFailure& e) {
        PyErr_SetString(PyExc_ValueError, e.message.c_str());
    } catch (const RuntimeFailure& e) {
        PyErr_SetString(PyExc_RuntimeError, e.message.c_str());
    } catch (const std::bad_alloc&) {
        // This handler comes before std::exception, from which bad_alloc derives, so exhaustion
        // maps to MemoryError.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal_failure(e.what());
    } catch (...) {
        set_internal_failure("unknown C++ exception");
    }
    return nullptr;
}

}  // namespace mirel::py
