#include "knn/ivf.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <numeric>

#include "base/ordering.hpp"
#include "base/parallel.hpp"
#include "knn/kmeans.hpp"

namespace mirel::knn {

namespace {

// Lists each list's rows are searched against: with about 512 rows a list, 20 probes hold the
// true neighbours of nearly every row of clustered data, and the refinement repairs the rest;
// more probes cost search time in proportion.
constexpr std::size_t kProbeGraph = 20;
// Neighbour-of-neighbour passes at most; in practice the improvements die out by the third,
// and kRefineStop usually ends it earlier.
constexpr int kRefinePasses = 3;
// A refinement pass that improves fewer than this fraction of all entries ends the refinement.
constexpr double kRefineStop = 0.001;

// Reverse-neighbour table of one refinement pass, on regrouped positions: for every position t,
// the first min(k, in-degree) rows, in the order of their item ids (the snapshot's row order),
// whose snapshot lists t. Built in parallel: in-degrees and placement use relaxed atomic
// counters (placement order is then arbitrary), and sorting each target's sources by item id
// restores row order, since a row lists a target at most once.
struct Reverse {
    std::vector<std::size_t> offsets;  // n + 1
    std::vector<std::uint32_t> ids;

    std::span<const std::uint32_t> operator[](std::size_t t) const {
        return std::span(ids).subspan(offsets[t], offsets[t + 1] - offsets[t]);
    }
};

Reverse reverse_table(const std::vector<std::uint32_t>& snap, std::span<const std::uint32_t> perm, std::size_t k) {
    const std::size_t n = perm.size();
    constexpr std::size_t kGrain = 4096;
    std::vector<std::uint32_t> degree(n, 0);
    par::for_range(n, kGrain, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t e = lo * k; e < hi * k; ++e)
            if (snap[e] != kMissing) std::atomic_ref(degree[snap[e]]).fetch_add(1, std::memory_order_relaxed);
    });
    std::vector<std::size_t> all(n + 1, 0);
    for (std::size_t t = 0; t < n; ++t) all[t + 1] = all[t] + degree[t];
    std::vector<std::uint32_t> sources(all[n]);
    {
        std::vector<std::size_t> cursor(all.begin(), all.end() - 1);
        par::for_range(n, kGrain, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t r = lo; r < hi; ++r)
                for (std::size_t e = r * k; e < (r + 1) * k; ++e)
                    if (snap[e] != kMissing) {
                        const std::size_t at =
                            std::atomic_ref(cursor[snap[e]]).fetch_add(1, std::memory_order_relaxed);
                        sources[at] = static_cast<std::uint32_t>(r);
                    }
        });
    }
    Reverse rev;
    rev.offsets.assign(n + 1, 0);
    for (std::size_t t = 0; t < n; ++t) rev.offsets[t + 1] = rev.offsets[t] + std::min<std::size_t>(k, degree[t]);
    rev.ids.resize(rev.offsets[n]);
    par::for_range(n, kGrain, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t) {
            auto first = sources.begin() + static_cast<std::ptrdiff_t>(all[t]);
            auto last = sources.begin() + static_cast<std::ptrdiff_t>(all[t + 1]);
            const std::size_t keep = rev.offsets[t + 1] - rev.offsets[t];
            std::partial_sort(first, first + static_cast<std::ptrdiff_t>(keep), last,
                              [&](std::uint32_t a, std::uint32_t b) { return perm[a] < perm[b]; });
            std::copy_n(first, keep, rev.ids.begin() + static_cast<std::ptrdiff_t>(rev.offsets[t]));
        }
    });
    return rev;
}

// What the refinement of the current row knows about an item: a state in the low two bits and
// a flag for the row's own snapshot neighbours. Nothing is known (kAbsent) until it is set.
enum : std::uint32_t {
    kAbsent = 0,
    kInRow = 1,     // in the row since before this row's turn, not measured yet
    kMeasured = 2,  // its direct distance was offered to the row
    kEvicted = 3,   // was kInRow, then pushed out of the row unmeasured
    kStateBits = 3,
    kInitial = 4,   // in the row's snapshot: visited as a first-level item already
};

// Item marks of one row, cleared in O(1) by moving to a new generation. An open-addressing
// table sized for twice the items one row can meet (its k members and at most 2k·(2k + 1)
// candidates), so it never fills; for large k, where that table would outgrow the caches
// anyway, one slot per item. A slot holds the generation and mark above the item id.
class RowMarks {
public:
    RowMarks(std::size_t n, std::size_t k) {
        const std::size_t most = k + 2 * k * (2 * k + 1);
        const std::size_t want = std::bit_ceil(std::max<std::size_t>(2 * most, 1024));
        direct_ = want > kMaxTable;
        slots_.assign(direct_ ? n : want, 0);
        if (!direct_) shift_ = 32 - std::countr_zero(want);
    }

    void next_row() {
        if (++gen_ == kGenLimit) {  // generations wrapped: old tags could look current
            std::fill(slots_.begin(), slots_.end(), 0);
            gen_ = 1;
        }
    }

    std::uint32_t get(std::uint32_t id) const {
        const std::uint64_t e = slots_[find(id)];
        return current(e) && static_cast<std::uint32_t>(e) == id ? static_cast<std::uint32_t>(e >> 32) & 7 : kAbsent;
    }

    void set(std::uint32_t id, std::uint32_t mark) {
        slots_[find(id)] = (std::uint64_t{(gen_ << 3) | mark} << 32) | id;
    }

private:
    static constexpr std::size_t kMaxTable = std::size_t{1} << 16;
    static constexpr std::uint32_t kGenLimit = std::uint32_t{1} << 29;

    bool current(std::uint64_t e) const { return (e >> 35) == gen_; }

    // The item's slot, or the empty slot where it would go.
    std::size_t find(std::uint32_t id) const {
        if (direct_) return id;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t h = (id * 0x9E3779B1u) >> shift_;; h = (h + 1) & mask) {
            const std::uint64_t e = slots_[h];
            if (!current(e) || static_cast<std::uint32_t>(e) == id) return h;
        }
    }

    std::vector<std::uint64_t> slots_;
    bool direct_ = false;
    int shift_ = 0;
    std::uint32_t gen_ = 0;
};

// One refinement pass over all rows of the regrouped matrix x (position p is item perm[p]).
// Neighbour and reverse lookups read the snapshot; each row is updated in place. Positions are
// visited in order, list by list, so the rows one stretch of the pass touches are few and
// close; the order does not change the result. Returns the number of insertions.
//
// Work saved without changing any insertion: an offer of an item that is in the row is a
// no-op, and so is a second offer of a measured item (refused: the k-th distance has only
// fallen since; taken: it is in the row, or closer items pushed it out). Only an item that
// sat in the row unmeasured and was pushed out must be measured when offered again. The marks
// replace the linear membership check, and a reverse neighbour that is also a snapshot
// neighbour is not expanded a second time while no unmeasured item has left the row.
std::uint64_t refine_pass(const RowMatrix& x, std::span<const std::uint32_t> perm, Working& out) {
    const std::size_t n = x.n, k = out.k, d = x.d;
    const std::vector<std::uint32_t> snap = out.idx;
    const Reverse rev = reverse_table(snap, perm, k);
    std::atomic<std::uint64_t> total{0};
    par::PerWorker<RowMarks> all_marks(n, k);

    par::for_range(n, 256, [&](std::size_t lo, std::size_t hi) {
        RowMarks& marks = all_marks.local();
        std::uint64_t updates = 0;
        for (std::size_t p = lo; p < hi; ++p) {
            const auto b = static_cast<std::uint32_t>(p);
            float* db = out.dist_row(b);
            std::uint32_t* ib = out.idx_row(b);
            const float* xb = x.row(b);
            marks.next_row();
            for (std::size_t e = 0; e < k; ++e)
                if (ib[e] != kMissing) marks.set(ib[e], kInRow | kInitial);
            bool lost_unmeasured = false;

            const auto offer = [&](std::uint32_t j) {
                if (j == kMissing || j == b) return;
                const std::uint32_t m = marks.get(j);
                if ((m & kStateBits) == kInRow || (m & kStateBits) == kMeasured) return;
                marks.set(j, kMeasured | (m & kInitial));
                const float s = sq_dist(xb, x.row(j), d);
                if (!(db[k - 1] > s)) return;
                const std::uint32_t dropped = ib[k - 1];
                if (!push_topk(db, ib, k, s, j)) return;
                ++updates;
                if (dropped == kMissing) return;
                const std::uint32_t md = marks.get(dropped);
                if ((md & kStateBits) == kInRow) {
                    marks.set(dropped, kEvicted | (md & kInitial));
                    lost_unmeasured = true;
                }
            };
            const auto visit = [&](std::uint32_t c) {
                offer(c);
                for (std::size_t e = 0; e < k; ++e) offer(snap[c * k + e]);
                for (std::uint32_t r : rev[c]) offer(r);
            };

            for (std::size_t e = 0; e < k; ++e)
                if (snap[b * k + e] != kMissing) visit(snap[b * k + e]);
            for (std::uint32_t c : rev[b])
                if (lost_unmeasured || !(marks.get(c) & kInitial)) visit(c);
        }
        total.fetch_add(updates, std::memory_order_relaxed);
    });
    return total.load();
}

}  // namespace

ListOrder list_order(const std::vector<std::uint32_t>& labels, std::size_t n_lists,
                     std::span<const std::uint32_t> placement) {
    ListOrder order;
    order.lists.resize(n_lists);
    if (placement.empty())
        std::iota(order.lists.begin(), order.lists.end(), 0u);
    else
        std::copy(placement.begin(), placement.end(), order.lists.begin());
    // Sorted by each list's place, so that the lists come one after another in that order.
    std::vector<std::uint32_t> place(n_lists);
    for (std::size_t r = 0; r < n_lists; ++r) place[order.lists[r]] = static_cast<std::uint32_t>(r);
    order.perm.resize(labels.size());
    const std::vector<std::size_t> start = counting_sort(
        labels.size(), n_lists, [&](std::size_t i) { return place[labels[i]]; },
        [&](std::size_t i, std::size_t at) { order.perm[at] = static_cast<std::uint32_t>(i); });
    order.first.resize(n_lists);
    order.count.resize(n_lists);
    for (std::size_t l = 0; l < n_lists; ++l) {
        order.first[l] = start[place[l]];
        order.count[l] = start[place[l] + 1] - start[place[l]];
    }
    return order;
}

std::vector<std::uint32_t> nearby_order(const std::vector<std::uint32_t>& probes, std::size_t n_lists,
                                        std::size_t n_probe) {
    std::vector<std::uint32_t> seq;
    seq.reserve(n_lists);
    std::vector<std::uint8_t> placed(n_lists, 0);
    for (std::size_t start = 0; start < n_lists; ++start) {
        if (placed[start]) continue;
        placed[start] = 1;
        std::size_t head = seq.size();
        seq.push_back(static_cast<std::uint32_t>(start));
        for (; head < seq.size(); ++head) {
            for (std::size_t p = 0; p < n_probe; ++p) {
                const std::uint32_t m = probes[seq[head] * n_probe + p];
                if (!placed[m]) {
                    placed[m] = 1;
                    seq.push_back(m);
                }
            }
        }
    }
    return seq;
}

Regrouped regroup(const Points& x, const ListOrder& order) {
    const std::size_t n = order.perm.size(), d = x.x.d;
    Regrouped r;
    r.values.resize(n * d);
    r.norms.resize(n);
    par::for_range(n, 2048, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t p = lo; p < hi; ++p) {
            std::copy_n(x.x.row(order.perm[p]), d, r.values.data() + p * d);
            r.norms[p] = x.norms[order.perm[p]];
        }
    });
    r.x = RowMatrix{r.values, n, d};
    return r;
}

std::vector<std::uint32_t> probe_lists(const std::vector<float>& centroids, std::size_t n_lists, std::size_t d,
                                       std::size_t n_probe) {
    std::vector<std::uint32_t> probes(n_lists * n_probe);
    par::for_range(n_lists, 16, [&](std::size_t lo, std::size_t hi) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> by_dist(n_lists);
        for (std::size_t l = lo; l < hi; ++l) {
            const float* cl = centroids.data() + l * d;
            for (std::size_t j = 0; j < n_lists; ++j)
                by_dist[j] = {total_order_key(sq_dist(cl, centroids.data() + j * d, d)),
                              static_cast<std::uint32_t>(j)};
            std::partial_sort(by_dist.begin(), by_dist.begin() + static_cast<std::ptrdiff_t>(n_probe), by_dist.end());
            for (std::size_t p = 0; p < n_probe; ++p) probes[l * n_probe + p] = by_dist[p].second;
        }
    });
    return probes;
}

void search_lists(const ListSearch& s, Working& out) {
    const ListOrder& query_order = s.query_order;
    const std::size_t n_probe = s.n_probe;
    const std::size_t n_lists = query_order.lists.size();
    std::vector<std::uint32_t> positions(s.ref.x.n);
    std::iota(positions.begin(), positions.end(), 0u);

    // Lists differ widely in size; each list's blocks are tasks of their own too, so a large
    // list late in the loop does not leave the other workers idle.
    par::PerWorker<SearchScratch> scratch;
    par::for_each_index(n_lists, [&](std::size_t i) {
        const std::uint32_t l = query_order.lists[i];
        const std::size_t first = query_order.first[l], size = query_order.count[l];
        if (size == 0) return;
        std::vector<std::span<const std::uint32_t>> runs(n_probe);
        for (std::size_t p = 0; p < n_probe; ++p) {
            const std::uint32_t m = s.probes[l * n_probe + p];
            runs[p] = std::span<const std::uint32_t>(positions).subspan(s.ref_order.first[m], s.ref_order.count[m]);
        }
        par::for_each_block(size, kBlockRows, [&](std::size_t b_lo, std::size_t b_hi) {
            const std::size_t lo = first + b_lo;
            const auto q = s.query_ids.subspan(lo, b_hi - b_lo);
            if (s.same)
                search_block(s.ref, q, runs, out.rows(lo), scratch.local());
            else
                search_block_ref(s.query, q, s.ref, runs, out.rows(lo), scratch.local());
        });
    });
}

void knn_ivf(const Points& data, std::uint64_t seed, Working& out) {
    const RowMatrix& x = data.x;
    const std::size_t n = x.n, d = x.d, k = out.k;
    const std::size_t n_lists = n_lists_for(n);
    const std::size_t n_probe = std::min(n_lists, kProbeGraph);

    const std::vector<float> centroids = kmeans(x, n_lists, seed);
    const std::vector<std::uint32_t> probes = probe_lists(centroids, n_lists, d, n_probe);
    const ListOrder order =
        list_order(assign(x, centroids, n_lists), n_lists, nearby_order(probes, n_lists, n_probe));
    const Regrouped rg = regroup(data, order);
    const Points xp = rg.points();

    // Everything below works on positions of the regrouped matrix, item ids only where their
    // order matters (the reverse lists); ids are mapped back at the end.
    std::vector<std::uint32_t> positions(n);
    std::iota(positions.begin(), positions.end(), 0u);
    Working wp(n, k);
    search_lists({xp, positions, order, xp, order, probes, n_probe, true}, wp);
    for (int pass = 0; pass < kRefinePasses; ++pass) {
        const std::uint64_t updates = refine_pass(xp.x, order.perm, wp);
        if (static_cast<double>(updates) < kRefineStop * static_cast<double>(n) * static_cast<double>(k)) break;
    }

    par::for_range(n, 2048, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t p = lo; p < hi; ++p) {
            const std::uint32_t item = order.perm[p];
            for (std::size_t e = 0; e < k; ++e) {
                const std::uint32_t id = wp.idx_row(p)[e];
                out.idx_row(item)[e] = id == kMissing ? kMissing : order.perm[id];
                out.dist_row(item)[e] = wp.dist_row(p)[e];
            }
        }
    });
}

}  // namespace mirel::knn
