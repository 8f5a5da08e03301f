#include "kernels/chunk.hpp"

#include <algorithm>
#include <cmath>

#include "base/fastmath.hpp"

namespace mirel::kernels {

namespace {
template <class T>
std::size_t extent(std::span<const T> map) {
    T top = -1;
    for (T v : map) top = std::max(top, v);
    return top < 0 ? 0 : static_cast<std::size_t>(top) + 1;
}
}  // namespace

std::size_t map_extent(std::span<const std::int64_t> map) { return extent(map); }
std::size_t map_extent(std::span<const std::int32_t> map) { return extent(map); }

std::optional<std::size_t> ChunkView::cell(std::uint64_t id, std::size_t start, std::size_t end,
                                           CellBuffer& buf) const {
    buf.clear();
    if (id >= cell_map.size() || cell_map[id] < 0) return std::nullopt;
    const auto row = static_cast<std::size_t>(cell_map[id]);

    double total = 0.0;
    for (std::size_t p = start; p < end; ++p) {
        const std::uint32_t g = genes[p];
        if (g >= gene_map.size() || gene_map[g] < 0) continue;
        buf.push_back({static_cast<std::uint32_t>(gene_map[g]), values[p]});
        total += static_cast<double>(values[p]);
    }
    // `total > 0` is false for NaN, so a NaN total leaves the values unscaled.
    if (target_sum > 0.0 && total > 0.0) {
        const double s = target_sum / total;
        for (CellEntry& e : buf) e.value = static_cast<float>(static_cast<double>(e.value) * s);
    }
    // The branch-free log1p vectorises; glibc's log1pf would cost more than all the rest of a
    // cell's transform.
    if (log1p)
        for (CellEntry& e : buf) e.value = fastmath::log1p(e.value);
    return row;
}

std::vector<Part> ChunkView::parts() const {
    // Cell spans in chunk order; in CSR form cells without entries keep their (empty) span.
    std::vector<CellSpan> spans;
    if (coo) {
        for (std::size_t p = 0; p < cells.size();) {
            std::size_t q = p + 1;
            while (q < cells.size() && cells[q] == cells[p]) ++q;
            spans.push_back({cells[p], p, q});
            p = q;
        }
    } else {
        const std::int64_t base = indptr[0];
        spans.reserve(indptr.size() - 1);
        for (std::size_t i = 0; i + 1 < indptr.size(); ++i)
            spans.push_back({std::uint64_t{first_cell} + i, static_cast<std::size_t>(indptr[i] - base),
                             static_cast<std::size_t>(indptr[i + 1] - base)});
    }

    // About 8192 entries a part keeps small chunks on few tasks; four parts per worker lets the
    // pool balance uneven cells on large chunks.
    const std::uint64_t total = std::max<std::uint64_t>(nnz(), 1);
    const std::uint64_t n_parts =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(total / 8192 + 1, 4 * par::n_workers()));

    std::vector<Part> out(1);
    std::uint64_t acc = 0;
    for (const CellSpan& s : spans) {
        if (acc * n_parts >= total * out.size() && !out.back().empty()) out.emplace_back();
        out.back().push_back(s);
        acc += s.end - s.start;
    }
    return out;
}

}  // namespace mirel::kernels
