// Nearest neighbours of the rows of one matrix (`knn_graph`) and of query rows in a reference
// (`knn_query`): the drivers that pick the search, and the effective number of neighbours.
#pragma once

#include <cstdint>
#include <optional>

#include "knn/graph.hpp"
#include "knn/rows.hpp"

namespace mirel::knn {

// Above this many rows `knn` switches from the exact search to the inverted file: the exact
// search's cost grows as n², the inverted file's about as n·(20 lists of 512 rows).
inline constexpr std::size_t kExactMaxRows = 20000;
// `knn_query` searches exactly while n_query · n_ref is at most this many distances.
inline constexpr double kExactMaxPairs = 200'000'000.0;

// The k nearest other rows of every row. k_eff = min(k, n − 1), at least 1; 0 when n ≤ 1.
// `exact`: absent chooses by n; true forces the exact search, false the inverted file.
// `seed` feeds only the inverted file's k-means.
KnnGraph knn(const RowMatrix& x, std::uint32_t k, std::optional<bool> exact, std::uint64_t seed);

// The k nearest reference rows of every query row (nothing excluded); k_eff = min(k, n_ref),
// and 0 columns when there is no query row.
KnnGraph knn_query(const RowMatrix& ref, const RowMatrix& query, std::uint32_t k, std::optional<bool> exact,
                   std::uint64_t seed);

}  // namespace mirel::knn
