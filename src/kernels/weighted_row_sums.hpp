// Per output row, the weighted sum of a chunk's entries with one weight per var.
#pragma once

#include <span>

#include "kernels/chunk.hpp"

namespace mirel::kernels {

// out[row] += Σ w[var] · value over each kept cell's entries, in float64. `w` has n_vars
// elements and `out` at least n_rows. Cells add in chunk order: the result does not depend
// on the number of threads.
void weighted_row_sums(const ChunkView& view, std::span<const double> w, std::span<double> out);

}  // namespace mirel::kernels
