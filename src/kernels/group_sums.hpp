// Per (group, var) sums of a chunk's entries, the rows of the chunk assigned to groups.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kernels/chunk.hpp"
#include "kernels/groups.hpp"

namespace mirel::kernels {

// (n_groups, n_vars) float64 tables, element (g, i) at g·n_vars + i. Absent tables are not
// computed; `clip`, when given, caps each value of group g and var i at clip(g, i) first.
struct GroupSums {
    std::size_t n_groups = 0;
    std::size_t n_vars = 0;
    std::span<double> sum;
    std::optional<std::span<double>> sumsq;
    std::optional<std::span<double>> nnz;  // entry counts, stored zeros included
    std::optional<std::span<const double>> clip;
};

// Adds the chunk into the tables. Each (g, i) element is updated by one task in chunk order,
// so the result does not depend on the number of threads. group_of_row must cover n_rows and
// hold ids below n_groups or kNoGroup.
void group_gene_sums(const ChunkView& view, std::span<const std::uint32_t> group_of_row, const GroupSums& out);

}  // namespace mirel::kernels
