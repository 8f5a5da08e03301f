#include "kernels/rank_sums.hpp"

#include <algorithm>
#include <bit>

#include "base/parallel.hpp"

namespace mirel::kernels {

namespace {

// An entry as one sortable word: the value's IEEE total-order key in the high half, its group
// in the low half. Sorting the words sorts by value (the order of equal values is then fixed
// by group, which does not change any rank sum), and a plain integer sort is far cheaper than
// one with a comparator over pairs.
using Packed = std::uint64_t;

// Setting the sign bit of non-negative values and flipping every bit of negative ones makes
// unsigned comparison follow the IEEE total order: −NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN.
std::uint32_t order_key(float v) {
    const auto b = std::bit_cast<std::uint32_t>(v);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

float key_value(std::uint32_t k) { return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7fffffffu) : ~k); }

Packed pack(float v, std::uint32_t group) { return (Packed{order_key(v)} << 32) | group; }
std::uint32_t key_of(Packed p) { return static_cast<std::uint32_t>(p >> 32); }
std::uint32_t group_of(Packed p) { return static_cast<std::uint32_t>(p); }

// Genes per task of the parallel loop: enough to reuse the per-task counters, few enough that
// a block of very dense genes still spreads over the workers.
constexpr std::size_t kGenesPerTask = 4;

}  // namespace

RankSums wilcoxon_rank_sums(std::span<const std::uint32_t> genes, std::span<const float> values,
                            std::span<const std::uint32_t> groups, std::uint32_t n_genes,
                            std::span<const std::uint64_t> group_sizes) {
    const std::size_t n_groups = group_sizes.size();
    std::uint64_t n_cells = 0;
    for (std::uint64_t s : group_sizes) n_cells += s;

    // Counting sort into one bucket per gene, input order kept within a bucket. Stored zeros
    // rank with the absent cells, so they are left out of the buckets here rather than
    // filtered in every task; a NaN is not equal to 0 and is kept.
    std::vector<std::size_t> offsets(std::size_t{n_genes} + 1, 0);
    for (std::size_t p = 0; p < genes.size(); ++p)
        if (values[p] != 0.0f) ++offsets[std::size_t{genes[p]} + 1];
    for (std::size_t j = 0; j < n_genes; ++j) offsets[j + 1] += offsets[j];
    std::vector<Packed> bucket(offsets[n_genes]);
    {
        std::vector<std::size_t> next(offsets.begin(), offsets.end() - 1);
        for (std::size_t p = 0; p < genes.size(); ++p)
            if (values[p] != 0.0f) bucket[next[genes[p]]++] = pack(values[p], groups[p]);
    }

    RankSums out{std::vector<double>(n_groups * n_genes), std::vector<double>(n_genes)};

    // One gene at a time, each task on its own bucket (sorted in place) and its own counters;
    // the results go to disjoint elements of the outputs, so no gene depends on the partition.
    par::for_range(n_genes, kGenesPerTask, [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint64_t> cnt(n_groups);
        std::vector<double> rank(n_groups);
        for (std::size_t j = begin; j < end; ++j) {
            const auto first = bucket.begin() + static_cast<std::ptrdiff_t>(offsets[j]);
            const auto last = bucket.begin() + static_cast<std::ptrdiff_t>(offsets[j + 1]);
            std::sort(first, last);
            const std::size_t m = offsets[j + 1] - offsets[j];

            std::ranges::fill(cnt, 0);
            for (auto it = first; it != last; ++it) ++cnt[group_of(*it)];

            // The cells without a nonzero value hold ranks 1 … Z and share their mid-rank; this
            // is what keeps the work per gene proportional to its nonzero entries.
            const std::uint64_t n_zero = n_cells - m;
            const double z = static_cast<double>(n_zero);
            const double zero_rank = (1.0 + z) * 0.5;
            for (std::size_t g = 0; g < n_groups; ++g)
                rank[g] = static_cast<double>(group_sizes[g] - cnt[g]) * zero_rank;
            double tie = n_zero > 1 ? z * z * z - z : 0.0;

            // Runs of equal values take the average of their ranks Z + i + 1 … Z + e. Equal keys
            // mean equal values once the zeros (the one pair of equal values with different
            // bits) are gone, except for NaNs, which equal nothing.
            for (std::size_t i = 0; i < m;) {
                const std::uint32_t key = key_of(first[static_cast<std::ptrdiff_t>(i)]);
                const float v = key_value(key);
                std::size_t e = i + 1;
                if (v == v)
                    while (e < m && key_of(first[static_cast<std::ptrdiff_t>(e)]) == key) ++e;
                const double avg = z + (static_cast<double>(i) + 1.0 + static_cast<double>(e)) * 0.5;
                for (std::size_t p = i; p < e; ++p) rank[group_of(first[static_cast<std::ptrdiff_t>(p)])] += avg;
                if (e - i >= 2) {
                    const double t = static_cast<double>(e - i);
                    tie += t * t * t - t;
                }
                i = e;
            }

            for (std::size_t g = 0; g < n_groups; ++g) out.sums[g * n_genes + j] = rank[g];
            out.ties[j] = tie;
        }
    });
    return out;
}

}  // namespace mirel::kernels
