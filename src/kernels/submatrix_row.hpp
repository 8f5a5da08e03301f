// One cell's row of the submatrix that `gram_accumulate` and `project` read: the entries whose
// var sub_map sends to a column, in entry order, before scaling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/allocators.hpp"
#include "kernels/chunk.hpp"

namespace mirel::kernels {

struct SubmatrixRow {
    std::vector<std::uint32_t, NoInitAllocator<std::uint32_t>> cols;
    std::vector<float, NoInitAllocator<float>> values;
    std::size_t size = 0;

    // Every entry is written and the count moves on only for a selected one: whether a var is
    // selected is a coin toss when about half the genes are, and a branch on it would be
    // mispredicted on every other entry.
    void select(const CellBuffer& buf, std::span<const std::int32_t> sub_map) {
        if (cols.size() < buf.size()) {
            cols.resize(buf.size());
            values.resize(buf.size());
        }
        std::size_t m = 0;
        for (const CellEntry& e : buf) {
            const std::int32_t c = sub_map[e.var];
            cols[m] = static_cast<std::uint32_t>(c);
            values[m] = e.value;
            m += c >= 0 ? 1 : 0;
        }
        size = m;
    }
};

}  // namespace mirel::kernels
