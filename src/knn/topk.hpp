// The working result of a search and its top-k insertion.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "knn/graph.hpp"

namespace mirel::knn {

// n rows of k candidates each, row-major: squared distances (+inf when unfilled) and item ids
// (kMissing when unfilled). Every row stays in ascending squared distance.
struct Working {
    std::vector<float> dist;
    std::vector<std::uint32_t> idx;
    std::size_t k = 0;

    Working(std::size_t n, std::size_t k_)
        : dist(n * k_, std::numeric_limits<float>::infinity()), idx(n * k_, kMissing), k(k_) {}
    float* dist_row(std::size_t i) { return dist.data() + i * k; }
    std::uint32_t* idx_row(std::size_t i) { return idx.data() + i * k; }
};

// Key whose signed integer order is the IEEE total order of the float:
// -NaN < -inf < … < -0 < +0 < … < +inf < +NaN.
inline std::int32_t total_order_key(float x) {
    const auto i = std::bit_cast<std::int32_t>(x);
    return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

// Inserts (s, id) into a row of k entries sorted by s, after the entries it ties with; the
// last entry drops out. Callers know that s < dist[k − 1] and that id is not in the row.
inline void insert_topk(float* dist, std::uint32_t* idx, std::size_t k, float s, std::uint32_t id) {
    std::size_t p = k - 1;
    while (p > 0 && dist[p - 1] > s) {
        dist[p] = dist[p - 1];
        idx[p] = idx[p - 1];
        --p;
    }
    dist[p] = s;
    idx[p] = id;
}

// Offers candidate (s, id) to one row of k entries. Taken only when s is below the current k-th
// entry and id is not in the row yet; it goes after the entries it ties with, so among equal
// distances the earlier offer wins. The duplicate check is linear in k but runs only for the
// rare candidate that beats the k-th entry. Returns whether the row changed. The blocked
// search, whose candidate lists never repeat an id, calls insert_topk directly.
inline bool push_topk(float* dist, std::uint32_t* idx, std::size_t k, float s, std::uint32_t id) {
    if (!(s < dist[k - 1])) return false;
    for (std::size_t e = 0; e < k; ++e)
        if (idx[e] == id) return false;
    insert_topk(dist, idx, k, s, id);
    return true;
}

}  // namespace mirel::knn
