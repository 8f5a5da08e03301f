// Orderings that several kernels share: the IEEE 754 total order of floats as an integer key,
// and the stable counting sort.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace mirel {

// Setting the sign bit of non-negative values and flipping every bit of negative ones makes
// unsigned comparison follow the IEEE total order: −NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN.
constexpr std::uint32_t total_order_key(float v) {
    const auto b = std::bit_cast<std::uint32_t>(v);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// The same for doubles.
constexpr std::uint64_t total_order_key(double v) {
    const auto b = std::bit_cast<std::uint64_t>(v);
    return (b >> 63) ? ~b : (b | (std::uint64_t{1} << 63));
}

// The float whose key is k.
constexpr float from_total_order_key(std::uint32_t k) {
    return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7fffffffu) : ~k);
}

// A stable counting sort of the items 0 … n − 1 by key(i); items whose key is n_keys or more
// are left out. Calls place(i, position) for every item kept, the items of each key in
// ascending order, and returns the n_keys + 1 offsets of the keys' ranges of positions.
template <class Key, class Place>
std::vector<std::size_t> counting_sort(std::size_t n, std::size_t n_keys, Key&& key, Place&& place) {
    std::vector<std::size_t> start(n_keys + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = key(i);
        if (k < n_keys) ++start[k + 1];
    }
    std::partial_sum(start.begin(), start.end(), start.begin());
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = key(i);
        if (k < n_keys) place(i, next[k]++);
    }
    return start;
}

}  // namespace mirel
