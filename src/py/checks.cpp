#include "py/checks.hpp"

#include <algorithm>
#include <string>

#include "kernels/groups.hpp"
#include "py/frame.hpp"

namespace mirel::py {

void check_len(std::string_view names, std::initializer_list<std::size_t> lengths) {
    if (std::ranges::adjacent_find(lengths, std::ranges::not_equal_to{}) != lengths.end())
        value_error(std::string(names) + " must have equal length");
}

void check_ids(std::span<const std::uint32_t> ids, std::size_t n, std::string_view name) {
    // The largest id, in a loop without an early exit that the compiler vectorises: the check
    // runs with the interpreter lock held, over arrays of tens of millions of ids.
    std::uint32_t top = 0;
    for (std::uint32_t id : ids) top = std::max(top, id);
    if (!ids.empty() && top >= n) value_error(std::string(name) + " index out of range");
}

void check_sub(std::span<const std::int32_t> sub_map, std::size_t n_vars, std::size_t d) {
    bool ok = sub_map.size() == n_vars;
    for (std::size_t i = 0; ok && i < sub_map.size(); ++i)
        ok = sub_map[i] < 0 || static_cast<std::size_t>(sub_map[i]) < d;
    if (!ok) value_error("sub_map must have length n_vars and values < d");
}

void check_groups(std::span<const std::uint32_t> group_of_row, std::size_t n_groups) {
    // The largest id other than "no group" (which wraps to 0 when 1 is added), in a loop that
    // vectorises: it runs with the interpreter lock held.
    static_assert(kernels::kNoGroup + 1u == 0u);
    std::uint32_t top = 0;  // largest id + 1
    for (std::uint32_t g : group_of_row) top = std::max(top, g + 1u);
    if (top > n_groups) value_error("group id out of range");
}

std::vector<Edge> undirected(std::uint32_t n, std::span<const std::uint32_t> rows,
                             std::span<const std::uint32_t> cols, std::span<const float> weights) {
    if (rows.size() != cols.size() || rows.size() != weights.size())
        value_error("rows, cols and weights must have equal length");
    std::vector<Edge> out;
    out.reserve(rows.size());
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const std::uint32_t a = rows[j], b = cols[j];
        if (a >= n || b >= n) value_error("edge index out of range");
        if (a == b) continue;
        out.push_back({std::min(a, b), std::max(a, b), weights[j]});
    }
    return out;
}

}  // namespace mirel::py
