// The working result of a search and its top-k insertion.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "knn/graph.hpp"

namespace mirel::knn {

// n rows of k candidates each: squared distances (+inf when unfilled) and item ids
// (kMissing when unfilled). Every row stays in ascending squared distance.
// The sorted rows of consecutive queries, k entries each, from dist / idx on.
struct TopRows {
    std::size_t k;
    float* dist;
    std::uint32_t* idx;
};

struct Working {
    std::vector<float> dist;
    std::vector<std::uint32_t> idx;
    std::size_t k = 0;

    Working(std::size_t n, std::size_t k_)
        : dist(n * k_, std::numeric_limits<float>::infinity()), idx(n * k_, kMissing), k(k_) {}
    float* dist_row(std::size_t i) { return dist.data() + i * k; }
    std::uint32_t* idx_row(std::size_t i) { return idx.data() + i * k; }
    TopRows rows(std::size_t i) { return {k, dist_row(i), idx_row(i)}; }
};

// Inserts (s, id) into a row of k entries sorted by s, after the entries it ties with; the
// last entry drops out. Callers know that s < dist[k − 1] and that id is not in the row.
inline void insert_topk(float* dist, std::uint32_t* idx, std::size_t k, float s, std::uint32_t id) {
#if defined(__AVX512F__)
    // Rows of up to 16 entries (the usual k) in one register each: the entries above s form a
    // suffix starting at p; they move up one lane and (s, id) takes lane p. The same row as
    // the shifting loop below, without its data-dependent branches.
    if (k <= 16) {
        const auto live = static_cast<__mmask16>((1u << k) - 1);
        const __m512 dv = _mm512_maskz_loadu_ps(live, dist);
        const __m512i iv = _mm512_maskz_loadu_epi32(live, idx);
        const __mmask16 above = _mm512_mask_cmp_ps_mask(live, dv, _mm512_set1_ps(s), _CMP_GT_OQ);
        const auto at = static_cast<__mmask16>(above & (0u - above));  // lowest lane above s
        const auto moved = static_cast<__mmask16>((above << 1) & live);
        const __m512i prev = _mm512_set_epi32(14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0);
        __m512 nd = _mm512_mask_permutexvar_ps(dv, moved, prev, dv);
        __m512i ni = _mm512_mask_permutexvar_epi32(iv, moved, prev, iv);
        nd = _mm512_mask_mov_ps(nd, at, _mm512_set1_ps(s));
        ni = _mm512_mask_mov_epi32(ni, at, _mm512_set1_epi32(static_cast<int>(id)));
        _mm512_mask_storeu_ps(dist, live, nd);
        _mm512_mask_storeu_epi32(idx, live, ni);
        return;
    }
#endif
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
