/*
 * Python entry point for Harmony batch integration of an (N, d) float32 embedding. The batch
 * assignment is a (number of covariates, N) array of global level ids, with one level count per
 * covariate. The tuning parameters are read into a Params record, with their defaults taken from
 * the signature. After the shapes are checked, the kernel runs with the lock released. Its
 * corrected embedding, soft assignments, centroids and per-round diagnostics come back as a dict.
 */
#include "harmony/harmony.hpp"
#include "py/functions.hpp"

namespace mirel::py {

extern const char harmony_doc[] =
    "harmony(z, batch, levels, n_clusters, theta, lamb=None, sigma=0.1, alpha=0.2, block_size=0.05, "
    "max_iter_harmony=10, max_iter_kmeans=20, epsilon_cluster=1e-3, epsilon_harmony=1e-2, "
    "batch_prop_cutoff=1e-5, seed=0)\n--\n\n"
    "Harmony batch integration of an (N, d) float32 embedding. `batch` is (n_cov, N)\n"
    "uint32 global level ids; `levels` the number of levels per covariate.";

namespace {

// Builds a list of len(values) items, filling each slot with the new reference returned by
// convert.
template <class T, class F>
Ref py_list(const std::vector<T>& values, F&& convert) {
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(convert(values[i])));
    return list;
}

// The dict takes its own reference, and value's reference is released on return.
void set_item(PyObject* dict, const char* key, Ref value) {
    if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PythonError{};
}

}  // namespace

PyObject* harmony(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(harmony_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        auto z = a.array2d<float>("z");
        auto batch = a.array2d<std::uint32_t>("batch");
        const std::vector<std::uint32_t> levels = a.seq_u32("levels");
        mirel::harmony::Params p;
        p.n_clusters = a.u32("n_clusters");
        p.theta = a.seq_f64("theta");
        p.lamb = a.opt_seq_f64("lamb");
        p.sigma = a.f64("sigma", 0.1);
        p.alpha = a.f64("alpha", 0.2);
        p.block_size = a.f64("block_size", 0.05);
        p.max_iter_harmony = a.u32("max_iter_harmony", 10);
        p.max_iter_kmeans = a.u32("max_iter_kmeans", 20);
        p.epsilon_cluster = a.f64("epsilon_cluster", 1e-3);
        p.epsilon_harmony = a.f64("epsilon_harmony", 1e-2);
        p.batch_prop_cutoff = a.f64("batch_prop_cutoff", 1e-5);
        p.seed = a.u64("seed", 0);

        const auto z_v = sl(z);
        const auto batch_v = sl(batch);
        // batch has one row per covariate and one column per embedding row. For example, 2
        // covariates over 1000 cells need shape (2, 1000).
        if (batch.dim(1) != z.dim(0) || batch.dim(0) != levels.size())
            value_error("batch must have shape (len(levels), N)");

        // Kernel errors, such as parameter values it rejects, surface as ValueError.
        mirel::harmony::Result res = value_or_raise(
            run_unlocked([&] { return mirel::harmony::harmony(z_v, z.dim(0), z.dim(1), batch_v, levels, p); }));

        Ref dict(check(PyDict_New()));
        // Z_corr is (n, d), R is (n, k) and Y is (k, d), using the dimensions the result reports.
        set_item(dict.get(), "Z_corr", to_array(std::move(res.z_corr), res.n, res.d));
        set_item(dict.get(), "R", to_array(std::move(res.r), res.n, res.k));
        set_item(dict.get(), "Y", to_array(std::move(res.y), res.k, res.d));
        set_item(dict.get(), "objective_harmony", py_list(res.objective_harmony, PyFloat_FromDouble));
        set_item(dict.get(), "objective_kmeans", py_list(res.objective_kmeans, PyFloat_FromDouble));
        set_item(dict.get(), "kmeans_rounds",
                 py_list(res.kmeans_rounds, [](std::uint32_t v) { return PyLong_FromUnsignedLong(v); }));
        // The bool is a new reference to True or False.
        set_item(dict.get(), "converged", Ref(PyBool_FromLong(res.converged ? 1 : 0)));
        return dict.release();
    });
}

}  // namespace mirel::py
