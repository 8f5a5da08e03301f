/*
 * Python entry point for a DESeq2 fit of a genes × samples count matrix against a samples × coefs
 * design, with an optional reduced design for a likelihood-ratio test. Every input array is copied
 * into owned vectors and every option is validated while the lock is held. The fit runs with the
 * lock released on those copies. Its result vectors are then moved into numpy arrays and collected
 * in a dict, together with the Cook's distance cutoff, which is computed here.
 */
#include <string>
#include <vector>

#include "deseq/design.hpp"
#include "deseq/driver.hpp"
#include "deseq/options.hpp"
#include "py/functions.hpp"

namespace mirel::py {

extern const char deseq2_fit_doc[] =
    "deseq2_fit(counts, design, size_factors=None, sf_type=\"ratio\", fit_type=\"parametric\", "
    "min_replicates_for_replace=7.0, min_mu=0.5, reduced=None)\n--\n\n"
    "DESeq2 on a genes × samples integer count matrix with a (samples × coefs)\n"
    "model matrix. Returns a dict of numpy arrays (see `mirel.tl.deseq2`).";

namespace {

// Inserts a new reference under key, in insertion order.
void put(PyObject* dict, const char* key, Ref value) {
    if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PythonError{};
}

// A new Python float, or an unwind if creating it fails.
Ref py_float(double v) { return Ref(check(PyFloat_FromDouble(v))); }

// Reshapes a flat row-major vector into an (a, b, c) array, e.g. 3 genes × 2 × 2 coefficients: 12
// values, with element [g, i, j] at g·4 + i·2 + j.
template <class T>
Ref to_array3d(std::vector<T>&& v, std::size_t a, std::size_t b, std::size_t c) {
    Ref flat = to_array(std::move(v));
    npy_intp dims[3] = {static_cast<npy_intp>(a), static_cast<npy_intp>(b), static_cast<npy_intp>(c)};
    PyArray_Dims shape{dims, 3};
    // NPY_CORDER reads the flat data in row-major order, matching the layout above.
    return Ref(check(PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat.get()), &shape, NPY_CORDER)));
}

// An owned copy of a C-contiguous array's values (the fit runs without the interpreter lock
// and must not read the caller's buffers meanwhile).
std::vector<double> copy_of(const Array<double>& a) {
    auto v = sl(a);
    return std::vector<double>(v.begin(), v.end());
}

}  // namespace

PyObject* deseq2_fit(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(deseq2_fit_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        auto counts = a.array2d<double>("counts");
        auto design = a.array2d<double>("design");
        auto size_factors = a.opt_array<double>("size_factors");
        const std::string sf_type = a.str("sf_type", "ratio");
        const std::string fit_type = a.str("fit_type", "parametric");
        const double min_rep = a.f64("min_replicates_for_replace", 7.0);
        const double min_mu = a.f64("min_mu", 0.5);
        auto reduced = a.opt_array2d<double>("reduced");

        // m is the number of samples, the column count of counts.
        const std::size_t n_genes = counts.dim(0), m = counts.dim(1);
        if (design.dim(0) != m) value_error("design must have one row per sample (column of counts)");
        // The copies are taken before the string options are validated, so a bad sf_type or
        // fit_type still costs one copy of the counts.
        std::vector<double> y = copy_of(counts);
        std::vector<double> x = copy_of(design);
        std::optional<std::vector<double>> sf;
        if (size_factors) sf = copy_of(*size_factors);
        // Any other spelling is rejected. Only "poscounts" changes the size-factor kind passed to
        // the fit; "ratio" is the remaining case.
        if (sf_type != "ratio" && sf_type != "poscounts") value_error("sf_type must be \"ratio\" or \"poscounts\"");
        if (fit_type != "parametric" && fit_type != "mean") value_error("fit_type must be \"parametric\" or \"mean\"");

        deseq::FitOptions o;
        o.min_mu = min_mu;
        o.min_replicates_for_replace = min_rep;
        // Any fit_type other than "mean" has already failed above, so false here means
        // "parametric".
        o.fit_mean = fit_type == "mean";

        // A design the kernel rejects surfaces as ValueError with its message verbatim.
        const deseq::Design full = value_or_raise(deseq::Design::create(std::move(x), m, design.dim(1)));
        std::optional<deseq::Design> red;
        if (reduced) {
            if (reduced->dim(0) != m) value_error("reduced design must have one row per sample");
            // The reduced design must have the same sample rows as the full design; only its
            // coefficient count may differ.
            red = value_or_raise(deseq::Design::create(copy_of(*reduced), m, reduced->dim(1)));
        }

        // The lambda captures the owned copies by reference, so nothing read during the unlocked
        // fit belongs to the caller.
        deseq::Fit f = value_or_raise(run_unlocked([&] {
            std::optional<std::span<const double>> sf_view;
            // The span is built inside the lambda over the owned vector, and stays empty when no
            // size factors were given.
            if (sf) sf_view = std::span<const double>(*sf);
            return deseq::deseq(deseq::DeseqInput{y, n_genes, full, red ? &*red : nullptr, sf_view,
                                                  sf_type == "poscounts", o});
        }));
        const std::size_t p = full.n_coefs;
        // The 0.99 quantile of the F distribution with (p, m − p) degrees of freedom. For example,
        // 6 samples and 2 coefficients give F(2, 4).
        const double cooks_cutoff =
            deseq::f_quantile(0.99, static_cast<double>(p), static_cast<double>(m - p));

        // Keys are inserted in this order, so a Python caller iterating the dict sees them in the
        // same sequence.
        Ref dict(check(PyDict_New()));
        PyObject* d = dict.get();
        put(d, "size_factors", to_array(std::move(f.size_factors)));
        put(d, "baseMean", to_array(std::move(f.base_mean)));
        put(d, "baseVar", to_array(std::move(f.base_var)));
        put(d, "allZero", to_array(std::move(f.all_zero)));
        put(d, "dispGeneEst", to_array(std::move(f.disp_gene_est)));
        put(d, "dispGeneIter", to_array(std::move(f.disp_gene_iter)));
        put(d, "dispFit", to_array(std::move(f.disp_fit)));
        put(d, "dispMAP", to_array(std::move(f.disp_map)));
        put(d, "dispersion", to_array(std::move(f.dispersion)));
        put(d, "dispOutlier", to_array(std::move(f.disp_outlier)));
        // beta is (n_genes, p), row-major, one row of coefficients per gene.
        put(d, "beta", to_array(std::move(f.beta), n_genes, p));
        // One p × p covariance matrix per gene, stacked along the first axis.
        put(d, "beta_cov", to_array3d(std::move(f.beta_cov), n_genes, p, p));
        put(d, "betaConv", to_array(std::move(f.beta_conv)));
        put(d, "betaIter", to_array(std::move(f.beta_iter)));
        put(d, "deviance", to_array(std::move(f.deviance)));
        // cooks and replaceCounts share the counts' (n_genes, m) shape.
        put(d, "cooks", to_array(std::move(f.cooks), n_genes, m));
        put(d, "maxCooks", to_array(std::move(f.max_cooks)));
        put(d, "replace", to_array(std::move(f.replace)));
        // replaceCounts is present only when the fit produced replacement counts; otherwise the
        // key is absent rather than None.
        if (f.replace_counts) put(d, "replaceCounts", to_array(std::move(*f.replace_counts), n_genes, m));
        put(d, "fitType",
            Ref(check(PyUnicode_FromString(f.fit_type == deseq::FitType::parametric ? "parametric" : "mean"))));
        put(d, "trend", to_array(std::move(f.trend)));
        put(d, "dispPriorVar", py_float(f.disp_prior_var));
        put(d, "varLogDispEsts", py_float(f.var_log_disp_ests));
        // The fit's messages become a list of str, in the order the fit recorded them.
        Ref messages(check(PyList_New(0)));
        for (const std::string& s : f.messages) {
            Ref item(check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))));
            if (PyList_Append(messages.get(), item.get()) < 0) throw PythonError{};
        }
        put(d, "messages", std::move(messages));
        // The LRT keys are present only when the fit reports a reduced model, so callers must test
        // for them.
        if (f.has_reduced) {
            put(d, "devianceReduced", to_array(std::move(f.deviance_reduced)));
            put(d, "LRTStatistic", to_array(std::move(f.lrt_statistic)));
            put(d, "LRTPvalue", to_array(std::move(f.lrt_pvalue)));
            put(d, "betaConvReduced", to_array(std::move(f.beta_conv_reduced)));
        }
        put(d, "cooksCutoff", py_float(cooks_cutoff));
        // Ownership of the dict passes to the caller; the Ref no longer releases it.
        return dict.release();
    });
}

}  // namespace mirel::py
