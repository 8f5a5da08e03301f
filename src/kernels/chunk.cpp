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

    // Room for every stored entry up front (uninitialised), so that the filter writes through
    // a plain pointer instead of push_back's capacity test per entry.
    buf.resize(end - start);
    CellEntry* out = buf.data();
    std::size_t n = 0;
    double total = 0.0;
    // Plain local pointers: through the spans the compiler reloads each data pointer after
    // every store into the buffer, since the stores might alias the view's members.
    const std::uint32_t* gs = genes.data();
    const float* vs = values.data();
    const std::int32_t* gm = gene_map.data();
    const std::size_t n_genes = gene_map.size();
    for (std::size_t p = start; p < end; ++p) {
        const std::uint32_t g = gs[p];
        if (g >= n_genes) continue;
        const std::int32_t to = gm[g];
        if (to < 0) continue;
        const float v = vs[p];
        out[n++] = {static_cast<std::uint32_t>(to), v};
        total += static_cast<double>(v);
    }
    buf.resize(n);
    // `total > 0` is false for NaN, so a NaN total leaves the values unscaled.
    const bool scale = target_sum > 0.0 && total > 0.0;
    const double s = scale ? target_sum / total : 1.0;
    // Scaling and log1p in one pass over the buffer. The branch-free log1p vectorises; glibc's
    // log1pf would cost more than all the rest of a cell's transform.
    if (scale && log1p) {
        for (std::size_t k = 0; k < n; ++k)
            out[k].value = fastmath::log1p(static_cast<float>(static_cast<double>(out[k].value) * s));
    } else if (scale) {
        for (std::size_t k = 0; k < n; ++k) out[k].value = static_cast<float>(static_cast<double>(out[k].value) * s);
    } else if (log1p) {
        for (std::size_t k = 0; k < n; ++k) out[k].value = fastmath::log1p(out[k].value);
    }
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
