// The nonzero entries of one range of vars, for the cells that belong to a group: the input
// of the rank-sum kernel for that block of genes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kernels/chunk.hpp"

namespace mirel::kernels {

// Entry k is var[k] − lo, its value and the group of its cell, in chunk order.
struct GeneBlock {
    std::vector<std::uint32_t> var;
    std::vector<float> value;
    std::vector<std::uint32_t> group;
};

// Entries of vars in [lo, hi) whose value is not 0 (NaN passes), of cells whose row has a
// group other than kNoGroup. group_of_row must cover n_rows; lo >= hi gives nothing.
GeneBlock collect_gene_block(const ChunkView& view, std::span<const std::uint32_t> group_of_row,
                             std::uint32_t lo, std::uint32_t hi);

}  // namespace mirel::kernels
