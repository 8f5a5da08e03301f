// Module initialisation and the function table: the one place where functions are registered.
#define MIREL_IMPORTS_NUMPY
#include "py/frame.hpp"
#include "py/functions.hpp"
#include "py/thread_libraries.hpp"

namespace mirel::py {
namespace {

// One row of the function table, pairing a Python name with its entry point and docstring.
struct FunctionRecord {
    const char* name;
    PyCFunctionWithKeywords entry;
    const char* doc;
};

// Registration order is the order of `__all__`.
const FunctionRecord kFunctions[] = {
    {"knn_graph", knn_graph, knn_graph_doc},
    {"connectivities", connectivities, connectivities_doc},
    {"leiden", leiden, leiden_doc},
    {"umap", umap, umap_doc},
    {"materialize", materialize, materialize_doc},
    {"gene_stats", gene_stats, gene_stats_doc},
    {"qc", qc, qc_doc},
    {"collect_gene_block", collect_gene_block, collect_gene_block_doc},
    {"gram_accumulate", gram_accumulate, gram_accumulate_doc},
    {"pca_from_gram", pca_from_gram, pca_from_gram_doc},
    {"project", project, project_doc},
    {"group_gene_sums", group_gene_sums, group_gene_sums_doc},
    {"wilcoxon_rank_sums", wilcoxon_rank_sums, wilcoxon_rank_sums_doc},
    {"weighted_row_sums", weighted_row_sums, weighted_row_sums_doc},
    {"t_pvalues", t_pvalues, t_pvalues_doc},
    {"normal_pvalues", normal_pvalues, normal_pvalues_doc},
    {"group_gene_totals", group_gene_totals, group_gene_totals_doc},
    {"deseq2_fit", deseq2_fit, deseq2_fit_doc},
    {"lowess", lowess, lowess_doc},
    {"harmony", harmony, harmony_doc},
    {"leiden_sweep", leiden_sweep, leiden_sweep_doc},
    {"knn_query", knn_query, knn_query_doc},
};

// Built once; PyModuleDef keeps pointers into it for the life of the process.
std::vector<PyMethodDef>& method_defs() {
    // Built once on first use, with the sentinel appended. The vector is never resized afterwards,
    // so pointers into it stay valid.
    static std::vector<PyMethodDef> defs = [] {
        std::vector<PyMethodDef> d;
        for (const FunctionRecord& f : kFunctions)
            d.push_back({f.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f.entry)),
                         METH_VARARGS | METH_KEYWORDS, f.doc});
        // The null entry ends the table; init stops its loop there.
        d.push_back({nullptr, nullptr, 0, nullptr});
        return d;
    }();
    return defs;
}

// Single-phase module definition with no per-module state and no methods listed directly. The
// functions are added by init.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "mirel", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* init() {
    // The cached module of an earlier initialisation in this interpreter.
    // The module serves one interpreter: it holds process-wide state (the borrow record, the
    // pool) that is guarded by that interpreter's lock alone.
    static PyInterpreterState* owner = nullptr;
    PyInterpreterState* here = PyInterpreterState_Get();
    // An interpreter other than the one recorded at the first successful initialisation is
    // refused. Re-entry from the same interpreter goes on to the lookup below.
    if (owner && owner != here) {
        PyErr_SetString(PyExc_ImportError, "mirel cannot be loaded in more than one interpreter per process");
        return nullptr;
    }
    // A repeated init in the owning interpreter returns the module already registered there, with
    // a new reference.
    if (PyObject* existing = PyState_FindModule(&module_def)) {
        Py_INCREF(existing);
        return existing;
    }
    // Loads numpy's C API table; a failure leaves its Python error set.
    if (_import_array() < 0) return nullptr;
    keep_tcm_loaded();
    // The exception type is created here, so a failure aborts the import instead of surfacing
    // later inside a call.
    if (!internal_failure_type()) return nullptr;

    Ref module(PyModule_Create(&module_def));
    if (!module) return nullptr;
    Ref module_name(PyModule_GetNameObject(module.get()));
    if (!module_name) return nullptr;
    Ref all(PyList_New(0));
    // The module holds its own reference to __all__, and the list is still filled through the
    // local Ref below.
    if (!all || PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
    for (PyMethodDef& def : method_defs()) {
        if (!def.ml_name) break;
        Ref name(PyUnicode_FromString(def.ml_name));
        if (!name) return nullptr;
        // Each function object gets the module as self and records the module's name.
        Ref fn(PyCFunction_NewEx(&def, module.get(), module_name.get()));
        if (!fn) return nullptr;
        // Adding the name to __all__ after the attribute keeps __all__ from listing a name that
        // failed to be added.
        if (PyModule_AddObjectRef(module.get(), def.ml_name, fn.get()) < 0) return nullptr;
        if (PyList_Append(all.get(), name.get()) < 0) return nullptr;
    }
    // Registering the module is what lets PyState_FindModule return it on a later init.
    if (PyState_AddModule(module.get(), &module_def) < 0) return nullptr;
    // The owner is recorded only after every step has succeeded, so a failed import does not lock
    // out other interpreters.
    owner = here;
    return module.release();
}

}  // namespace
}  // namespace mirel::py

PyMODINIT_FUNC PyInit_mirel() { return mirel::py::init(); }
