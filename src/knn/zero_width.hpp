// Searches whose answer is known without searching.
#pragma once

#include <cstddef>

#include "knn/graph.hpp"

namespace mirel::knn {

// Throws std::bad_alloc (MemoryError) when an n × k result over n_ref reference rows could not
// exist, before any work: n comes from the caller's array, k from the caller's number, and their
// product must not wrap; and the uint32 indices of the result cannot number more than 2^32 − 1
// rows (only rows of width 0 get there without gigabytes of input).
void reserve_result(std::size_t n, std::size_t n_ref, std::size_t k);

// The result for rows of width 0: every distance is 0, so each row's neighbours are the lowest
// reference indices (itself excluded when `same`), at distance 0. Costs the size of the result,
// where a search would compare every pair of rows.
KnnGraph zero_width(std::size_t n, std::size_t k, bool same);

}  // namespace mirel::knn
