#include "deseq/lowess.hpp"
#include "py/checks.hpp"
#include "py/functions.hpp"

namespace mirel::py {

extern const char lowess_doc[] =
    "lowess(x, y, f=..., iter=3, delta=None)\n--\n\n"
    "R's `lowess(x, y, f, iter, delta)`; `x` sorted ascending.";

PyObject* lowess(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(lowess_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        auto x = a.array<double>("x");
        auto y = a.array<double>("y");
        const double f = a.f64("f", 2.0 / 3.0);
        const std::uint32_t iter = a.u32("iter", 3);
        const std::optional<double> delta = a.opt_f64("delta");

        auto x_v = sl(x);
        auto y_v = sl(y);
        check_len("x, y", {x_v.size(), y_v.size()});
        // A NaN compares false either way, so it never fails this test.
        for (std::size_t i = 1; i < x_v.size(); ++i)
            if (x_v[i - 1] > x_v[i]) value_error("x must be sorted");

        const std::size_t n = x_v.size();
        const deseq::LowessOptions opt{
            .f = f, .iter = iter, .delta = delta ? *delta : n == 0 ? 0.0 : 0.01 * (x_v[n - 1] - x_v[0])};
        // The one kernel that keeps the interpreter lock: it is sequential and usually short,
        // so releasing and re-taking the lock would cost more than it frees.
        return to_array(deseq::lowess(x_v, y_v, opt)).release();
    });
}

}  // namespace mirel::py
