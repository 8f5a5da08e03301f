#include "kernels/chunk.hpp"

#include <algorithm>

namespace mirel::kernels {

namespace {

template <class T>
std::size_t extent(std::span<const T> map) {
    T top = -1;
    for (T v : map) top = std::max(top, v);
    return top < 0 ? 0 : static_cast<std::size_t>(top) + 1;
}

// Whether map[i] = i for every i.
bool is_identity(std::span<const std::int32_t> map) {
    if (map.size() > std::size_t{1} << 31) return false;  // beyond what int32 values can number
    std::uint32_t differ = 0;  // without an early exit, so that the loop vectorises
    for (std::size_t i = 0; i < map.size(); ++i) differ |= static_cast<std::uint32_t>(map[i]) ^ static_cast<std::uint32_t>(i);
    return differ == 0;
}

}  // namespace

ChunkView::ChunkView(const ChunkSource& s)
    : ChunkSource(s), n_rows(extent(s.cell_map)), n_vars(extent(s.gene_map)), identity_genes(is_identity(s.gene_map)) {}

}  // namespace mirel::kernels
