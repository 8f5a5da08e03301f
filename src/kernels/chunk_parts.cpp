#include "kernels/chunk.hpp"

// The chunk's cells as spans of entries, and their split into parts for the pool.

#include <algorithm>

namespace mirel::kernels {

std::vector<CellSpan> ChunkView::spans() const {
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
    return spans;
}

std::vector<Part> ChunkView::parts() const {
    // About 8192 entries a part keeps small chunks on few tasks; four parts per worker lets the
    // pool balance uneven cells on large chunks.
    const std::uint64_t total = std::max<std::uint64_t>(nnz(), 1);
    const std::uint64_t n_parts =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(total / 8192 + 1, 4 * par::n_workers()));

    std::vector<Part> out(1);
    std::uint64_t acc = 0;
    for (const CellSpan& s : spans()) {
        if (acc * n_parts >= total * out.size() && !out.back().empty()) out.emplace_back();
        out.back().push_back(s);
        acc += s.end - s.start;
    }
    return out;
}

}  // namespace mirel::kernels
