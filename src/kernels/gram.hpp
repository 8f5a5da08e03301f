// First pass of the streamed PCA: the chunk's contribution to the Gram matrix G = SᵀS and to
// the column sums of S, the (optionally scaled) submatrix of the selected vars.
#pragma once

#include <cstdint>
#include <span>

#include "kernels/chunk.hpp"
#include "kernels/scaling.hpp"

namespace mirel::kernels {

struct GramOutputs {
    std::span<double> gram;    // d × d; only the upper triangle (a ≤ b) is ever written
    std::span<double> colsum;  // d
};

// `sub_map` gives each var its submatrix column, or a negative value to leave it out. `gram` and
// `colsum` do not depend on the number of worker threads.
void gram_accumulate(const ChunkView& view, std::span<const std::int32_t> sub_map, const Scaling& scaling,
                     const GramOutputs& out);

}  // namespace mirel::kernels
