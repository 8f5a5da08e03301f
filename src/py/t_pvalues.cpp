/*
 * Python entry for two-sided Student's t p-values: it reads t and df as float64 arrays, requires
 * them to have equal lengths, and returns the kernel's result as a new 1-D array.
 */
#include "kernels/pvalues.hpp"
#include "py/checks.hpp"
#include "py/functions.hpp"

namespace mirel::py {

extern const char t_pvalues_doc[] =
    "t_pvalues(t, df)\n--\n\n"
    "Two-sided p-values of Student's t (NaN/invalid df -> NaN), as scipy's 2 * t.sf(|t|, df).";

PyObject* t_pvalues(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(t_pvalues_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        auto t = a.array<double>("t");
        auto df = a.array<double>("df");

        auto t_v = sl(t);
        auto df_v = sl(df);
        check_len("t, df", {t_v.size(), df_v.size()});

        return to_array(run_unlocked([&] { return kernels::t_pvalues(t_v, df_v); })).release();
    });
}

}  // namespace mirel::py
