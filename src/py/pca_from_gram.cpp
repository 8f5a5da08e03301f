/*
 * Python entry for PCA from accumulated sums. It checks that gram holds d×d values, where d is
 * colsum's length, then runs the kernel. It packs the variances, a (d, kk) loadings array and the
 * total variance into one tuple.
 */
#include "base/checked.hpp"
#include "kernels/pca.hpp"
#include "py/functions.hpp"

namespace mirel::py {

extern const char pca_from_gram_doc[] =
    "pca_from_gram(gram, colsum, n, k)\n--\n\n"
    "Top-k eigenpairs of the covariance implied by (gram, colsum, n).\n"
    "Returns (variance (k,), loadings (d, k), total_variance).";

PyObject* pca_from_gram(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(pca_from_gram_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        auto gram = a.array<double>("gram");
        auto colsum = a.array<double>("colsum");
        const std::uint32_t n = a.u32("n");
        const std::uint32_t k = a.u32("k");

        auto gram_v = sl(gram);
        auto colsum_v = sl(colsum);
        const std::size_t d = colsum_v.size();
        // checked_product comes back empty when d·d overflows, and that case is reported the same
        // way as a wrong size; e.g. d = 3 needs exactly 9 gram entries.
        const auto dd = checked_product({d, d});
        if (!dd || gram_v.size() != *dd) value_error("gram must be (d, d)");

        // The only kernel whose errors are RuntimeError: they are numerical failures, not bad
        // arguments.
        auto r = run_unlocked([&] { return kernels::pca_from_gram(gram_v, colsum_v, n, k); });
        if (!r) throw RuntimeFailure{std::move(r.error())};
        Ref variance = to_array(std::move(r->variance));
        // The column count is the kernel's kk, not the requested k, so the loadings shape follows
        // what the kernel actually returned.
        Ref loadings = to_array(std::move(r->loadings), d, r->kk);
        Ref total(check(PyFloat_FromDouble(r->total_variance)));
        return tuple(std::move(variance), std::move(loadings), std::move(total));
    });
}

}  // namespace mirel::py
