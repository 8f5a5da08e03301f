#include "kernels/materialize.hpp"

#include <algorithm>
#include <memory>

namespace mirel::kernels {

namespace {

// The most stored entries any part of the chunk holds: a bound on the kept entries of every
// part, so that a part's lists can be allocated once. Costs one pass over the cell spans.
std::size_t largest_part(const ChunkView& view) {
    std::size_t most = 0;
    for (const Part& part : view.parts()) {
        std::size_t n = 0;
        for (const CellSpan& s : part) n += s.end - s.start;
        most = std::max(most, n);
    }
    return most;
}

// An uninitialised buffer of n elements: a part's lists are written once, front to back, and
// only the pages written are ever touched.
template <class T>
std::unique_ptr<T[]> buffer(std::size_t n) {
    return std::unique_ptr<T[]>(new T[n]);
}

struct Columns {
    std::unique_ptr<std::uint32_t[]> row, var;
    std::unique_ptr<float[]> value;
    std::size_t n = 0;
};

}  // namespace

Entries materialize(const ChunkView& view) {
    const std::size_t cap = largest_part(view);
    std::vector<Columns> parts = view.fold_cells(
        [&] { return Columns{buffer<std::uint32_t>(cap), buffer<std::uint32_t>(cap), buffer<float>(cap), 0}; },
        [](Columns& acc, std::size_t row, const CellBuffer& buf) {
            const auto r = static_cast<std::uint32_t>(row);
            std::uint32_t* rows = acc.row.get() + acc.n;
            std::uint32_t* vars = acc.var.get() + acc.n;
            float* values = acc.value.get() + acc.n;
            for (std::size_t k = 0; k < buf.size(); ++k) {
                rows[k] = r;
                vars[k] = buf[k].var;
                values[k] = buf[k].value;
            }
            acc.n += buf.size();
        });

    // The result buffers are allocated once at the total and become the result arrays.
    std::size_t total = 0;
    for (const Columns& p : parts) total += p.n;
    Entries out;
    out.row.reserve(total);
    out.var.reserve(total);
    out.value.reserve(total);
    for (const Columns& p : parts) {
        out.row.insert(out.row.end(), p.row.get(), p.row.get() + p.n);
        out.var.insert(out.var.end(), p.var.get(), p.var.get() + p.n);
        out.value.insert(out.value.end(), p.value.get(), p.value.get() + p.n);
    }
    return out;
}

}  // namespace mirel::kernels
