// Checks shared by several entry points; each raises ValueError with its message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "base/edges.hpp"

namespace mirel::py {

// "{names} must have equal length" unless all lengths are equal.
void check_len(std::string_view names, std::initializer_list<std::size_t> lengths);

// "{name} index out of range" at the first id not below n.
void check_ids(std::span<const std::uint32_t> ids, std::size_t n, std::string_view name);

// sub_map has n_vars elements, each below d (negative means "not in the submatrix").
void check_sub(std::span<const std::int32_t> sub_map, std::size_t n_vars, std::size_t d);

// "group id out of range" unless every element of group_of_row (also those beyond n_rows)
// is below n_groups or the no-group value 4294967295.
void check_groups(std::span<const std::uint32_t> group_of_row, std::size_t n_groups);

// The edge list graph as (smaller id, larger id, weight) triples in input order, self-loops
// dropped, everything else (duplicates, odd weights) kept.
std::vector<Edge> undirected(std::uint32_t n, std::span<const std::uint32_t> rows,
                             std::span<const std::uint32_t> cols, std::span<const float> weights);

}  // namespace mirel::py
