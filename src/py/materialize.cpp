/*
 * Python entry point that applies a chunk's filtering and transformation and returns its nonzero
 * entries as three parallel arrays: row, var index and value. The work runs with the lock
 * released.
 */
#include "kernels/materialize.hpp"
#include "py/chunk_args.hpp"
#include "py/functions.hpp"

namespace mirel::py {

extern const char materialize_doc[] =
    "materialize(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell)\n--\n\n"
    "Materialise the filtered/transformed chunk as (row, var index, value).";

PyObject* materialize(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(materialize_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        ChunkArgs c = chunk_args(a);
        kernels::ChunkView v = view(c);

        // The output length depends on the chunk, so the kernel allocates the vectors and they are
        // moved into the arrays.
        kernels::Entries e = run_unlocked([&] { return kernels::materialize(v); });
        return tuple(to_array(std::move(e.row)), to_array(std::move(e.var)), to_array(std::move(e.value)));
    });
}

}  // namespace mirel::py
