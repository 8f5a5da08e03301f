// The final pass of every search: direct distances and the stable order of each row.
#pragma once

#include <cstdint>
#include <vector>

#include "knn/graph.hpp"
#include "knn/rows.hpp"

namespace mirel::knn {

// Turns the index rows of a search (query.n rows of k ids into `ref`) into the result: each
// distance recomputed as √sq_dist(query row, ref row) (+inf for kMissing), each row sorted by
// distance in IEEE total order with NaN as +∞, then by index. The search's own squared distances come from
// the product formula and are only good enough to choose the neighbours; the returned
// distances and their order come from this direct computation. Parallel over rows.
KnnGraph finalize(const RowMatrix& query, const RowMatrix& ref, std::vector<std::uint32_t>&& idx, std::size_t k);

}  // namespace mirel::knn
