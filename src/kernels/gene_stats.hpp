// Per-var sums of one chunk's transformed values, added into the caller's (n_vars, 5) table.
#pragma once

#include <span>

#include "kernels/chunk.hpp"

namespace mirel::kernels {

// Columns of a row of the gene_stats table, in storage order.
enum GeneStat : std::size_t { kSum = 0, kSumSq, kSumExpm1, kSumExpm1Sq, kEntries, kGeneStats };

// out holds n_vars × kGeneStats float64 values. Every kept entry counts, stored zeros too;
// entries that are not stored contribute nothing, which is what a zero would add to the sums.
void gene_stats(const ChunkView& view, std::span<double> out);

}  // namespace mirel::kernels
