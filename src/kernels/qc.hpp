// Quality-control totals of one chunk, added into the caller's per-cell and per-var arrays.
#pragma once

#include <cstdint>
#include <span>

#include "kernels/chunk.hpp"

namespace mirel::kernels {

struct QcOutputs {
    std::span<double> cell_total;          // at least n_rows
    std::span<std::uint32_t> cell_ngenes;  // at least n_rows
    std::span<double> cell_flag;           // at least n_rows: the part of cell_total on flagged vars
    std::span<std::uint32_t> gene_ncells;  // n_vars
    std::span<double> gene_total;          // n_vars
};

// Stored zeros are not expression: only entries whose (transformed) value is not 0 count;
// NaN counts and propagates. `flag` holds one byte per var, nonzero meaning flagged.
void qc(const ChunkView& view, std::span<const std::uint8_t> flag, const QcOutputs& out);

}  // namespace mirel::kernels
