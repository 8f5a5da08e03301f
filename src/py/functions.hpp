// Entry points and docstrings of the module's functions. Each docstring opens with the text
// signature the interpreter shows; the frame reads the parameter list from it.
#pragma once

#include "py/frame.hpp"

namespace mirel::py {

#define MIREL_FUNCTION(name)      \
    extern const char name##_doc[]; \
    PyObject* name(PyObject* self, PyObject* args, PyObject* kwargs);

MIREL_FUNCTION(knn_graph)
MIREL_FUNCTION(connectivities)
MIREL_FUNCTION(leiden)
MIREL_FUNCTION(umap)
MIREL_FUNCTION(materialize)
MIREL_FUNCTION(gene_stats)
MIREL_FUNCTION(qc)
MIREL_FUNCTION(collect_gene_block)
MIREL_FUNCTION(gram_accumulate)
MIREL_FUNCTION(pca_from_gram)
MIREL_FUNCTION(project)
MIREL_FUNCTION(group_gene_sums)
MIREL_FUNCTION(wilcoxon_rank_sums)
MIREL_FUNCTION(weighted_row_sums)
MIREL_FUNCTION(t_pvalues)
MIREL_FUNCTION(normal_pvalues)
MIREL_FUNCTION(group_gene_totals)
MIREL_FUNCTION(deseq2_fit)
MIREL_FUNCTION(lowess)
MIREL_FUNCTION(harmony)
MIREL_FUNCTION(leiden_sweep)
MIREL_FUNCTION(knn_query)

#undef MIREL_FUNCTION

}  // namespace mirel::py
