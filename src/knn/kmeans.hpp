// Coarse k-means of the inverted file: training on a sample, and nearest-centroid labels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "knn/rows.hpp"

namespace mirel::knn {

// Lists of an inverted file over n rows: n div 512 when that is at least 9, else 8; then at
// most n (small inputs get one row per list) and at most 8192. About 512 rows per list keeps
// a list's candidate set (its probed lists) a few thousand rows, a handful of product tiles.
std::size_t n_lists_for(std::size_t n);

// Centroids (n_lists × d) of x after exactly 8 Lloyd iterations on a sample of at
// most 64 rows per list, drawn by one seeded shuffle of the row ids; the first n_lists shuffled
// rows are the starting centroids. Needs 1 ≤ n_lists ≤ x.n.
std::vector<float> kmeans(const RowMatrix& x, std::size_t n_lists, std::uint64_t seed);

// The nearest centroid of every row of x: the j minimising ‖c_j‖² − 2·x·c_j, ties to the lower
// j; NaN values are never taken, and a row with no finite value gets 0. Parallel over chunks of
// 1024 rows.
std::vector<std::uint32_t> assign(const RowMatrix& x, const std::vector<float>& centroids, std::size_t n_lists);

}  // namespace mirel::knn
