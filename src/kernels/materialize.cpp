#include "kernels/materialize.hpp"

namespace mirel::kernels {

std::vector<Entries> materialize_parts(const ChunkView& view) {
    return view.fold_cells([] { return Entries{}; },
                           [](Entries& acc, std::size_t row, const CellBuffer& buf) {
                               const auto r = static_cast<std::uint32_t>(row);
                               for (const CellEntry& e : buf) {
                                   acc.row.push_back(r);
                                   acc.var.push_back(e.var);
                                   acc.value.push_back(e.value);
                               }
                           });
}

Entries materialize(const ChunkView& view) {
    std::vector<Entries> parts = materialize_parts(view);
    if (parts.size() == 1) return std::move(parts.front());
    return {concat(parts, &Entries::row), concat(parts, &Entries::var), concat(parts, &Entries::value)};
}

}  // namespace mirel::kernels
