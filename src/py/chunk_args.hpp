// The nine leading parameters shared by every chunk kernel, and their validation into a
// ChunkView.
#pragma once

#include <optional>

#include "kernels/chunk.hpp"
#include "py/frame.hpp"

namespace mirel::py {

struct ChunkArgs {
    Array<std::uint32_t> genes;
    Array<float> values;
    Array<std::int64_t> cell_map;
    Array<std::int32_t> gene_map;
    double target_sum;
    bool log1p;
    std::optional<Array<std::uint32_t>> cells;
    std::optional<Array<std::int64_t>> indptr;
    std::uint32_t first_cell;
};

// Converts parameters 0–8 (genes … first_cell), in order.
ChunkArgs chunk_args(Args& a);

// Validates the chunk (contiguity, lengths, layout, sortedness) with the lock held; the first
// failed check raises ValueError.
kernels::ChunkView view(const ChunkArgs& c);

}  // namespace mirel::py
