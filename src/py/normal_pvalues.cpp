/*
 * Python entry for two-sided normal p-values: it reads one float64 array z, runs the kernel on a
 * view of it and returns the result as a new 1-D array.
 */
#include "kernels/pvalues.hpp"
#include "py/functions.hpp"

namespace mirel::py {

extern const char normal_pvalues_doc[] =
    "normal_pvalues(z)\n--\n\n"
    "Two-sided normal p-values, 2 * norm.sf(|z|).";

PyObject* normal_pvalues(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(normal_pvalues_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        auto z = a.array<double>("z");
        auto z_v = sl(z);
        return to_array(run_unlocked([&] { return kernels::normal_pvalues(z_v); })).release();
    });
}

}  // namespace mirel::py
