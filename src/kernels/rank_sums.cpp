#include "kernels/rank_sums.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <bit>
#include <memory>
#include <utility>

#include "base/checked.hpp"
#include "base/ordering.hpp"
#include "base/parallel.hpp"

namespace mirel::kernels {

namespace {

// An entry as one word: the value's IEEE total-order key in the high half, its group in the
// low half, so that sorting by the high half sorts by value and moves 8 bytes per entry. Where
// equal values end up among themselves changes no rank sum.
using Packed = std::uint64_t;

Packed pack(float v, std::uint32_t group) { return (Packed{total_order_key(v)} << 32) | group; }
std::uint32_t key_of(Packed p) { return static_cast<std::uint32_t>(p >> 32); }
std::uint32_t group_of(Packed p) { return static_cast<std::uint32_t>(p); }

// Sorts entries by value key (the order within equal keys is irrelevant) with an LSD radix
// sort, 8 bits a pass. One pass over the data builds all four histograms; a pass whose byte
// is the same in every entry moves nothing and is skipped, which is the common case for the
// top byte of the values of one gene. Short buckets are cheaper with a comparison sort.
void sort_by_value(std::span<Packed> a, std::vector<Packed>& scratch) {
    const std::size_t n = a.size();
    if (n < 128) {
        std::sort(a.begin(), a.end());
        return;
    }
    std::array<std::array<std::size_t, 256>, 4> count{};
    for (Packed p : a) {
        const std::uint32_t k = key_of(p);
        ++count[0][k & 0xff];
        ++count[1][(k >> 8) & 0xff];
        ++count[2][(k >> 16) & 0xff];
        ++count[3][k >> 24];
    }
    scratch.resize(n);
    Packed* src = a.data();
    Packed* dst = scratch.data();
    for (int pass = 0; pass < 4; ++pass) {
        const int shift = 32 + 8 * pass;
        auto& c = count[static_cast<std::size_t>(pass)];
        if (c[(src[0] >> shift) & 0xff] == n) continue;
        std::size_t sum = 0;
        for (std::size_t& x : c) sum += std::exchange(x, sum);
        for (std::size_t i = 0; i < n; ++i) dst[c[(src[i] >> shift) & 0xff]++] = src[i];
        std::swap(src, dst);
    }
    if (src != a.data()) std::copy(src, src + n, a.data());
}

// Genes per task of the parallel loop: enough to reuse the per-task counters, few enough that
// a block of very dense genes still spreads over the workers.
constexpr std::size_t kGenesPerTask = 4;

}  // namespace

Expected<RankSums> wilcoxon_rank_sums(std::span<const std::uint32_t> genes, std::span<const float> values,
                                      std::span<const std::uint32_t> groups, std::uint32_t n_genes,
                                      std::span<const std::uint64_t> group_sizes) {
    const std::size_t n_groups = group_sizes.size();
    std::uint64_t n_cells = 0;
    for (std::uint64_t s : group_sizes)
        if (__builtin_add_overflow(n_cells, s, &n_cells)) return fail("group_sizes must add up to less than 2**64");

    // Counting sort into one bucket per gene, input order kept within a bucket. Stored zeros
    // rank with the absent cells, so they are left out of the buckets here rather than
    // filtered in every task; a NaN is not equal to 0 and is kept.
    // Every slot is written by the placement, so the buffer is not zeroed first.
    std::size_t nonzero = 0;
    for (const float v : values) nonzero += v != 0.0f;
    const auto bucket = std::make_unique_for_overwrite<Packed[]>(nonzero);
    const std::vector<std::size_t> offsets = counting_sort(
        genes.size(), n_genes, [&](std::size_t p) { return values[p] != 0.0f ? std::size_t{genes[p]} : std::size_t{n_genes}; },
        [&](std::size_t p, std::size_t at) { bucket[at] = pack(values[p], groups[p]); });

    const auto n_sums = checked_product({n_groups, n_genes});
    if (!n_sums) throw std::bad_alloc();
    RankSums out{std::vector<double>(*n_sums), std::vector<double>(n_genes)};
    // A group with more nonzero entries than cells would leave a negative count of zeros.
    std::atomic<bool> too_small{false};

    // One gene at a time, each task on its own bucket (sorted in place) and its own counters;
    // the results go to disjoint elements of the outputs, so no gene depends on the partition.
    par::for_range(n_genes, kGenesPerTask, [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint64_t> cnt(n_groups);
        std::vector<double> rank(n_groups);
        std::vector<Packed> scratch;
        for (std::size_t j = begin; j < end; ++j) {
            const std::size_t m = offsets[j + 1] - offsets[j];
            Packed* const first = bucket.get() + offsets[j];
            Packed* const last = first + m;
            sort_by_value({first, m}, scratch);

            std::ranges::fill(cnt, 0);
            for (auto it = first; it != last; ++it) ++cnt[group_of(*it)];
            for (std::size_t g = 0; g < n_groups; ++g)
                if (cnt[g] > group_sizes[g]) {
                    too_small.store(true, std::memory_order_relaxed);
                    return;
                }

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
                const std::uint32_t key = key_of(first[i]);
                const float v = from_total_order_key(key);
                std::size_t e = i + 1;
                if (v == v)
                    while (e < m && key_of(first[e]) == key) ++e;
                const double avg = z + (static_cast<double>(i) + 1.0 + static_cast<double>(e)) * 0.5;
                for (std::size_t p = i; p < e; ++p) rank[group_of(first[p])] += avg;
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
    if (too_small.load()) return fail("group_sizes must be at least each group's number of nonzero entries in every gene");
    return out;
}

}  // namespace mirel::kernels
