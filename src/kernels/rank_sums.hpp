// Wilcoxon rank sums of every (group, gene) pair from the nonzero entries of a block of genes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace mirel::kernels {

struct RankSums {
    std::vector<double> sums;  // (n_groups, n_genes): element (g, j) at g·n_genes + j
    std::vector<double> ties;  // n_genes: Σ (t³ − t) over the tie runs of the gene, zeros included
};

// Ranks each gene's values over all N = Σ group_sizes cells, those without a stored value
// counting as zeros, and sums the ranks of each group's cells. Entries with value 0 are the
// same as absent ones; every nonzero value ranks above the zeros, whatever its sign, and NaN
// ranks last and ties with nothing. Entries of a gene may come in any order. Fails when
// group_sizes add up to 2^64 or more, or when a group has more nonzero entries in some gene
// than its size. Assumes that the caller has checked every gene index < n_genes and group
// index < group_sizes.size().
Expected<RankSums> wilcoxon_rank_sums(std::span<const std::uint32_t> genes, std::span<const float> values,
                            std::span<const std::uint32_t> groups, std::uint32_t n_genes,
                            std::span<const std::uint64_t> group_sizes);

}  // namespace mirel::kernels
