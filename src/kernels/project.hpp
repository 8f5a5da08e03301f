// Second pass of the streamed PCA: each kept cell's submatrix row times the loadings, added
// into the caller's (n_rows, k) float32 scores.
#pragma once

#include <cstdint>
#include <span>

#include "kernels/chunk.hpp"
#include "kernels/scaling.hpp"

namespace mirel::kernels {

struct Loadings {
    std::span<const double> values;  // d × k: row c holds the loadings of column c
    std::size_t k = 0;
};

// out[row · k + j] += row · loadings[:, j], the dot product in float64, rounded to float32 and
// added in float32. Does not depend on the number of worker threads.
void project(const ChunkView& view, std::span<const std::int32_t> sub_map, const Scaling& scaling,
             const Loadings& loadings, std::span<float> out);

}  // namespace mirel::kernels
