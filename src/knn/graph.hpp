// The kNN result shared by the nearest-neighbour search and its consumers (`connectivities`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirel::knn {

// Index of an entry that has no neighbour; its distance is +inf and it sorts after every real one.
inline constexpr std::uint32_t kMissing = 0xFFFFFFFFu;

// n × k neighbours. Row i lists the neighbours of item i in ascending Euclidean
// distance, equal distances by ascending index, unfilled entries (kMissing, +inf) last.
struct KnnGraph {
    std::vector<std::uint32_t> indices;  // n·k
    std::vector<float> distances;        // n·k, Euclidean (not squared)
    std::size_t n = 0;                   // rows
    std::size_t k = 0;                   // neighbours per row actually returned
};

}  // namespace mirel::knn
