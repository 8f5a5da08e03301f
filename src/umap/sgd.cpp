#include "umap/sgd.hpp"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/rng.hpp"
#include "umap/vec16.hpp"

namespace mirel::umap {
namespace {

constexpr float kNegativeSampleRate = 5.0f;
constexpr float kGamma = 1.0f;  // repulsion strength
constexpr float kClip = 4.0f;
constexpr float kRepulsionOffset = 0.001f;
constexpr std::size_t kSubSteps = 16;
constexpr std::size_t kMinParallelNodes = 1000;

// An edge with its schedule, in epochs: attraction every `interval` epochs (heavier edges more
// often), one negative sample every `neg_interval`.
struct Item {
    std::uint32_t head, tail;
    float interval, neg_interval;
    float next, next_neg;  // next attraction epoch; epoch up to which negatives were drawn
};

float clip(float v) { return v < -kClip ? -kClip : (v > kClip ? kClip : v); }

// The factors of (y_h − y_other) in a move at squared distance d2 > 0, with d2^b as exp(b·ln d2).
inline float attraction(float d2, float a, float b) {
    const float p = std::exp(b * std::log(d2));
    return (p / d2) * (-2.0f * a * b) / (a * p + 1.0f);
}

inline float repulsion(float d2, float a, float b) {
    return 2.0f * kGamma * b / ((a * std::exp(b * std::log(d2)) + 1.0f) * (kRepulsionOffset + d2));
}

// Edges at or above w_max / n_epochs (the others would never come due), sorted by head so
// that a contiguous run of items touches one node's coordinates.
std::vector<Item> schedule(const UmapGraph& graph, std::uint32_t n_epochs) {
    float w_max = 0.0f;
    for (const Edge& e : graph.edges)
        if (e.weight > w_max) w_max = e.weight;
    const float threshold = w_max / static_cast<float>(n_epochs);
    std::vector<Edge> kept;
    for (const Edge& e : graph.edges)
        if (e.weight >= threshold) kept.push_back(e);
    // Weight as the last key: duplicate (head, tail) records then come in one order whatever
    // the sort's split, and equal records are interchangeable.
    par::sort(kept.begin(), kept.end(), [](const Edge& x, const Edge& y) {
        if (x.row != y.row) return x.row < y.row;
        if (x.col != y.col) return x.col < y.col;
        return x.weight < y.weight;
    });
    std::vector<Item> items(kept.size());
    for (std::size_t e = 0; e < kept.size(); ++e) {
        const float interval = w_max / kept[e].weight;
        const float neg = interval / kNegativeSampleRate;
        items[e] = {kept[e].row, kept[e].col, interval, neg, interval, neg};
    }
    return items;
}

// The epoch of an edge's attraction after `next`. Past 2^24 epochs a float epoch no longer moves
// by a small interval: the edge then stops coming due instead of looping for ever.
float next_due(float next, float advance) {
    const float v = next + advance;
    return v > next ? v : std::numeric_limits<float>::infinity();
}

// Hands `f` the negative samples of edge e due at epoch t (a sample equal to the head is
// skipped, though it counts) and moves the edge's schedule past them. The number due is
// truncated, at least 0, NaN giving 0; the bound only keeps the conversion defined. The samples
// come from a counter-based stream keyed by (seed, epoch, edge): the same samples in both modes
// and whatever thread handles the edge, with no generator state kept per edge.
template <class F>
void for_each_negative(Item& it, std::uint32_t t, std::size_t e, std::uint64_t seed, std::size_t n, F&& f) {
    const float due = (static_cast<float>(t) - it.next_neg) / it.neg_interval;
    const std::uint64_t m = due >= 1.0f ? static_cast<std::uint64_t>(std::min(due, 0x1p62f)) : 0;
    if (m == 0) return;
    std::uint64_t s = (std::uint64_t{t} * 0x2545F4914F6CDD1DULL) ^ seed ^ (std::uint64_t{e} << 21);
    for (std::uint64_t i = 0; i < m; ++i) {
        const std::uint64_t node = splitmix64_next(s) % n;
        if (node != it.head) f(node);
    }
    it.next_neg += it.neg_interval * static_cast<float>(m);
}

// Calls f(e) for every edge e of [first, last), in order, whose attraction is due at epoch t.
// Which edges are due is found 64 at a time without a branch per edge: about a third are due
// at an epoch, in no pattern a branch predictor could follow. f(e) may change edge e only.
template <class F>
void for_each_due(std::span<const Item> items, std::size_t first, std::size_t last, std::uint32_t t, F&& f) {
    const auto epoch = static_cast<float>(t);
    for (std::size_t base = first; base < last; base += 64) {
        const std::size_t count = std::min<std::size_t>(64, last - base);
        std::uint64_t due = 0;
        for (std::size_t i = 0; i < count; ++i) due |= std::uint64_t{items[base + i].next <= epoch} << i;
        for (; due != 0; due &= due - 1) f(base + static_cast<std::size_t>(std::countr_zero(due)));
    }
}

struct Stepper {
    std::span<Item> items;
    std::size_t n, dim;
    float a, b;
    std::uint64_t seed;

    // One edge, due at epoch t, in the sequential variant: attraction moves both ends.
    void step(std::size_t e, std::uint32_t t, float alpha, float* y) const {
        Item& it = items[e];
        const auto epoch = static_cast<float>(t);
        float* yh = y + std::size_t{it.head} * dim;
        float* yj = y + std::size_t{it.tail} * dim;
        const float advance = it.interval;
        while (it.next <= epoch) {
            float d2 = 0.0f;
            for (std::size_t k = 0; k < dim; ++k) {
                const float diff = yh[k] - yj[k];
                d2 += diff * diff;
            }
            if (d2 > 0.0f) {
                const float c = attraction(d2, a, b);
                for (std::size_t k = 0; k < dim; ++k) {
                    const float g = clip((yh[k] - yj[k]) * c) * alpha;
                    yh[k] += g;
                    yj[k] -= g;
                }
            }
            it.next = next_due(it.next, advance);
        }

        for_each_negative(it, t, e, seed, n, [&](std::uint64_t node) {
            const float* yk = y + node * dim;
            float d2 = 0.0f;
            for (std::size_t k = 0; k < dim; ++k) {
                const float diff = yh[k] - yk[k];
                d2 += diff * diff;
            }
            if (d2 > 0.0f) {
                const float c = repulsion(d2, a, b);
                for (std::size_t k = 0; k < dim; ++k) yh[k] += clip((yh[k] - yk[k]) * c) * alpha;
            }
        });
    }
};

// A move of a head in the parallel variant, towards a tail or away from a sampled node.
enum class Move : std::uint32_t {
    attract,       // the head towards a tail of another thread
    attract_both,  // head and tail towards each other, the tail being the thread's own
    repel,         // the head away from a sampled node
};

struct Op {
    std::uint32_t node;
    Move move;
};

// The parallel variant's edge step split in two. Which moves an edge makes at an epoch (how
// often it attracts, which nodes it samples) does not depend on any coordinate. So the moves
// of a sub-step are listed first, head by head, and the heads' lists are then played side by
// side: every move of a head depends on the one before through the head's coordinates (a chain
// of some 80 cycles through log, exp and a division), whereas different heads barely interact,
// and interleaving them lets the processor overlap several chains. Each head makes the same
// moves in the same order as edge after edge would; a node of the same thread (read, or moved
// as a tail) is reached at a point of the interleaving that is fixed by the lists alone, so the
// result stays deterministic.
//
// An edge whose tail the thread owns moves both ends at the full interval, as in the
// sequential variant; only an edge to another thread's node moves its head alone, twice as
// often. Moving heads alone everywhere leaves each pair's pull to two separate moves at
// different times, which at large n lets parts of some clusters settle inside others (at 50000
// clustered points, 0.13–2.5% of points mostly among another cluster's, up to a third of one
// cluster, against 0.03% sequentially; trustworthiness 0.971–0.992 against 0.996). Moving
// both owned ends gives the sequential quality, and a tail the thread owns is its own to write.
struct Planner {
    std::span<Item> items;
    std::size_t n;
    std::uint64_t seed;
    std::uint32_t own_first, own_count;  // the thread's node ids

    // Appends the moves of edge e, due at epoch t, and advances its schedule.
    void plan(std::size_t e, std::uint32_t t, std::vector<Op>& ops) const {
        Item& it = items[e];
        const auto epoch = static_cast<float>(t);
        const bool owned = it.tail - own_first < own_count;
        const Move move = owned ? Move::attract_both : Move::attract;
        const float advance = owned ? it.interval : it.interval * 0.5f;
        while (it.next <= epoch) {
            ops.push_back({it.tail, move});
            it.next = next_due(it.next, advance);
        }
        for_each_negative(it, t, e, seed, n, [&](std::uint64_t node) {
            ops.push_back({static_cast<std::uint32_t>(node), Move::repel});
        });
    }
};

// Where a thread reads the other end of a move: the nodes it owns from the working layout, the
// rest from the snapshot. The snapshot copy of an owned node can be a whole sub-step old, so a
// neighbour handled in the same sub-step would otherwise see it where it stood before that
// sub-step, although its current place is right there in memory the thread itself writes. Reading it fresh costs nothing and
// brings the layout close to the sequential variant's quality (on 20000 clustered points over
// three seeds, trustworthiness 0.993–0.995 instead of 0.981–0.995, sequential 0.996).
struct Sources {
    float* work;
    const float* snap;
    std::uint32_t own_first, own_count;  // owned node ids

    const float* row(std::uint32_t node, std::size_t dim) const {
        return (node - own_first < own_count ? work : snap) + std::size_t{node} * dim;
    }
};

// One move of the head yh in the parallel variant, with the arithmetic of Stepper::step. DIM is
// the number of components when fixed at compile time, 0 otherwise.
template <std::size_t DIM>
inline void apply(const Op& op, float* yh, const Sources& src, std::size_t dim_runtime, float a, float b,
                  float alpha) {
    const std::size_t dim = DIM ? DIM : dim_runtime;
    const float* y = src.row(op.node, dim);
    float d2 = 0.0f;
    for (std::size_t k = 0; k < dim; ++k) {
        const float diff = yh[k] - y[k];
        d2 += diff * diff;
    }
    if (!(d2 > 0.0f)) return;
    if (op.move == Move::repel) {
        const float c = repulsion(d2, a, b);
        for (std::size_t k = 0; k < dim; ++k) yh[k] += clip((yh[k] - y[k]) * c) * alpha;
        return;
    }
    const float c = attraction(d2, a, b);
    if (op.move == Move::attract) {
        for (std::size_t k = 0; k < dim; ++k) yh[k] += clip((yh[k] - y[k]) * c) * alpha;
        return;
    }
    float* const yt = src.work + std::size_t{op.node} * dim;  // an owned tail: y points here too
    for (std::size_t k = 0; k < dim; ++k) {
        const float g = clip((yh[k] - yt[k]) * c) * alpha;
        yh[k] += g;
        yt[k] -= g;
    }
}

// Heads whose move lists are played side by side.
constexpr std::size_t kLanes = 4;

// Whether the sixteen-lane player can address n nodes (working layout and snapshot, 2n points)
// and a sub-step's moves with 32-bit lane indices.
constexpr bool lanes16_fit(std::size_t n, std::size_t moves) {
    return n < (std::size_t{1} << 30) && moves < (std::size_t{1} << 31);
}

// Plays the moves of the edges [first, last) of one thread's range at epoch t.
struct Interleaver {
    std::vector<Op> ops;
    std::vector<std::size_t> run_start;  // per head run: its first op; one more entry at the end
    std::vector<std::uint32_t> run_head;

    template <std::size_t DIM>
    void play(float* work, const Sources& src, std::size_t dim, float a, float b, float alpha) {
        struct Lane {
            const Op* op;
            const Op* end;
            float* yh;
        };
        Lane lane[kLanes];
        std::size_t next_run = 0;
        const std::size_t runs = run_head.size();
        auto refill = [&](Lane& l) {
            if (next_run == runs) {
                l = {nullptr, nullptr, nullptr};
                return false;
            }
            const std::size_t r = next_run++;
            l = {ops.data() + run_start[r], ops.data() + run_start[r + 1], work + std::size_t{run_head[r]} * dim};
            return true;
        };
        std::size_t active = 0;
        for (Lane& l : lane) active += refill(l);
        while (active > 0)
            for (Lane& l : lane) {
                if (l.op == l.end) continue;
                apply<DIM>(*l.op++, l.yh, src, dim, a, b, alpha);
                if (l.op == l.end && !refill(l)) --active;
            }
    }

#if defined(__AVX512F__)
    // The 2-D layout's moves, sixteen heads at a time in vector lanes. A step takes the next move
    // of every lane at once: all lanes read (their head, and the other end of their move) before
    // any writes, then each writes its head, and an owned tail that it moves. Writes of one step
    // must go to distinct points, so a lane whose tail is another lane's head or another lane's
    // tail sits the vector step out and makes its move alone right after it, in lane order.
    // Which lane plays which move at which step follows from the move lists alone, so the
    // result is deterministic as in the scalar interleaving. Coordinates are addressed as
    // 64-bit points with 32-bit indices: the working layout's point u at u, the snapshot's at
    // n + u, so n must stay below 2^30 (the caller checks).
    void play16(float* work, const Sources& src, std::uint32_t n, float a, float b, float alpha) {
        MIREL_ASSERT(src.snap == work + 2 * std::size_t{n});
        constexpr int L = 16;
        constexpr int kAhead = 4;
        alignas(64) std::int32_t at[L], end[L], head[L], node_of[L], point_ahead[L];
        std::size_t next_run = 0;
        const std::size_t runs = run_head.size();
        auto refill = [&](int l) {
            if (next_run == runs) {
                at[l] = end[l] = head[l] = 0;
                return;
            }
            const std::size_t r = next_run++;
            at[l] = static_cast<std::int32_t>(run_start[r]);
            end[l] = static_cast<std::int32_t>(run_start[r + 1]);
            head[l] = static_cast<std::int32_t>(run_head[r]);
        };
        for (int l = 0; l < L; ++l) refill(l);

        const Op* const op = ops.data();
        const __m512i both_code = _mm512_set1_epi32(static_cast<std::int32_t>(Move::attract_both));
        const __m512i repel_code = _mm512_set1_epi32(static_cast<std::int32_t>(Move::repel));
        const __m512i own_first = _mm512_set1_epi32(static_cast<std::int32_t>(src.own_first));
        const __m512i own_count = _mm512_set1_epi32(static_cast<std::int32_t>(src.own_count));
        const __m512i snap_offset = _mm512_set1_epi32(static_cast<std::int32_t>(n));
        // Where a node's coordinates are read: its own point in the working layout if the thread
        // owns it, else its point in the snapshot.
        const auto point_of = [&](__m512i node) {
            const __mmask16 owned = _mm512_cmplt_epu32_mask(_mm512_sub_epi32(node, own_first), own_count);
            return _mm512_mask_add_epi32(node, static_cast<__mmask16>(~owned), node, snap_offset);
        };
        const __m512 va = _mm512_set1_ps(a), vb = _mm512_set1_ps(b), valpha = _mm512_set1_ps(alpha);
        const __m512 attract_scale = _mm512_set1_ps(-2.0f * a * b);
        const __m512 repel_scale = _mm512_set1_ps(2.0f * kGamma * b);
        const __m512 offset = _mm512_set1_ps(kRepulsionOffset);
        const __m512 lo_clip = _mm512_set1_ps(-kClip), hi_clip = _mm512_set1_ps(kClip);
        const auto clip16 = [&](__m512 v) {
            v = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, lo_clip, _CMP_LT_OQ), v, lo_clip);
            return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, hi_clip, _CMP_GT_OQ), v, hi_clip);
        };
        for (;;) {
            const __m512i vat = _mm512_load_si512(at), vend = _mm512_load_si512(end);
            const __m512i vhead = _mm512_load_si512(head);
            const __mmask16 active = _mm512_cmplt_epi32_mask(vat, vend);
            if (active == 0) break;
            __m512i node, move;
            vec16::gather_pairs(op, vat, active, node, move);
            const __mmask16 both = _mm512_mask_cmpeq_epi32_mask(active, move, both_code);
            __mmask16 alone = 0;
            if (both != 0) {
                _mm512_store_si512(node_of, node);
                for (unsigned m = both; m != 0; m &= m - 1) {
                    const int l = __builtin_ctz(m);
                    const __m512i t = _mm512_set1_epi32(node_of[l]);
                    const __mmask16 hits = _mm512_mask_cmpeq_epi32_mask(active, t, vhead) |
                                           _mm512_mask_cmpeq_epi32_mask(both & ~(1u << l), t, node);
                    if (hits != 0) alone |= static_cast<__mmask16>(1u << l);
                }
            }
            const __mmask16 go = active & ~alone;
            const __m512i where = point_of(node);
            {
                // The points that the lanes' moves kAhead steps on will read, fetched into cache
                // now: from a few hundred thousand nodes on, the two layouts outgrow the core's
                // caches, and reads at random nodes would otherwise wait for memory every step
                // (at 200000 nodes the moves take a third less time).
                const __m512i ahead = _mm512_add_epi32(vat, _mm512_set1_epi32(kAhead));
                const __mmask16 soon = _mm512_mask_cmplt_epi32_mask(active, ahead, vend);
                const __m512i later = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), soon, ahead, op, 8);
                _mm512_store_si512(point_ahead, point_of(later));
                for (unsigned m = soon; m != 0; m &= m - 1)
                    _mm_prefetch(reinterpret_cast<const char*>(work + 2 * std::size_t(point_ahead[__builtin_ctz(m)])),
                                 _MM_HINT_T0);
            }
            __m512 ox, oy, hx, hy;
            vec16::gather_points(work, where, go, ox, oy);
            vec16::gather_points(work, vhead, go, hx, hy);
            const __m512 dx = _mm512_sub_ps(hx, ox), dy = _mm512_sub_ps(hy, oy);
            const __m512 d2 = _mm512_fmadd_ps(dy, dy, _mm512_mul_ps(dx, dx));
            const __mmask16 moves = _mm512_mask_cmp_ps_mask(go, d2, _mm512_setzero_ps(), _CMP_GT_OQ);
            if (moves != 0) {
                // attraction (p/d²)·(−2ab)/(a·p + 1) and repulsion 2γb/((a·p + 1)(0.001 + d²)), as
                // one quotient each
                const __m512 p = vec16::pow_positive(d2, vb);
                const __mmask16 repel = _mm512_cmpeq_epi32_mask(move, repel_code);
                const __m512 ap1 = _mm512_fmadd_ps(va, p, _mm512_set1_ps(1.0f));
                const __m512 num = _mm512_mask_blend_ps(repel, _mm512_mul_ps(attract_scale, p), repel_scale);
                const __m512 den = _mm512_mul_ps(ap1, _mm512_mask_add_ps(d2, repel, d2, offset));
                const __m512 c = _mm512_div_ps(num, den);
                const __m512 gx = _mm512_mul_ps(clip16(_mm512_mul_ps(dx, c)), valpha);
                const __m512 gy = _mm512_mul_ps(clip16(_mm512_mul_ps(dy, c)), valpha);
                vec16::scatter_points(work, vhead, moves, _mm512_add_ps(hx, gx), _mm512_add_ps(hy, gy));
                const __mmask16 tails = moves & both;
                if (tails != 0) vec16::scatter_points(work, node, tails, _mm512_sub_ps(ox, gx), _mm512_sub_ps(oy, gy));
            }
            for (unsigned m = alone; m != 0; m &= m - 1) {
                const int l = __builtin_ctz(m);
                apply<2>(op[at[l]], work + std::size_t(head[l]) * 2, src, 2, a, b, alpha);
            }
            _mm512_store_si512(at, _mm512_mask_add_epi32(vat, active, vat, _mm512_set1_epi32(1)));
            for (unsigned m = _mm512_mask_cmpeq_epi32_mask(active, _mm512_load_si512(at), vend); m != 0; m &= m - 1)
                refill(__builtin_ctz(m));
        }
    }
#endif

    void run(const Planner& planner, std::size_t first, std::size_t last, std::uint32_t t, float alpha, float* work,
             const Sources& src, std::size_t dim, float a, float b) {
        ops.clear();
        run_start.clear();
        run_head.clear();
        // A head gets a run of moves only when an edge of it is due, and a due edge attracts at
        // least once, so no run is empty.
        for_each_due(planner.items, first, last, t, [&](std::size_t e) {
            const std::uint32_t h = planner.items[e].head;
            if (run_head.empty() || run_head.back() != h) {
                run_start.push_back(ops.size());
                run_head.push_back(h);
            }
            planner.plan(e, t, ops);
        });
        run_start.push_back(ops.size());
        switch (dim) {
            case 2:
#if defined(__AVX512F__)
                if (lanes16_fit(planner.n, ops.size())) {
                    play16(work, src, static_cast<std::uint32_t>(planner.n), a, b, alpha);
                    break;
                }
#endif
                play<2>(work, src, dim, a, b, alpha);
                break;
            case 3: play<3>(work, src, dim, a, b, alpha); break;
            default: play<0>(work, src, dim, a, b, alpha); break;
        }
    }
};

float learning_rate(std::uint32_t t, std::uint32_t n_epochs) {
    return 1.0f - static_cast<float>(t) / static_cast<float>(n_epochs);
}

void run_sequential(const Stepper& st, std::span<float> layout, std::uint32_t n_epochs) {
    for (std::uint32_t t = 0; t < n_epochs; ++t) {
        const float alpha = learning_rate(t, n_epochs);
        for_each_due(st.items, 0, st.items.size(), t, [&](std::size_t e) { st.step(e, t, alpha, layout.data()); });
    }
}

// Cut i starts at i·E/T, moved forward to the end of the run of its head, so that each range
// holds all items of its heads and the threads' blocks of nodes are disjoint.
std::vector<std::size_t> cuts(std::span<const Item> items, std::size_t threads) {
    const std::size_t e_count = items.size();
    std::vector<std::size_t> c(threads + 1, 0);
    c[threads] = e_count;
    for (std::size_t i = 1; i < threads; ++i) {
        std::size_t p = i * e_count / threads;
        while (p > 0 && p < e_count && items[p].head == items[p - 1].head) ++p;
        c[i] = std::max(p, c[i - 1]);
    }
    return c;
}

void run_parallel(const Stepper& st, std::span<float> layout, std::uint32_t n_epochs, std::size_t threads) {
    const std::vector<std::size_t> cut = cuts(st.items, threads);
    // The working layout and its snapshot side by side in one buffer, so that a point of either
    // is one index from the same base.
    const std::size_t size = layout.size();
    std::vector<float> buffer(2 * size);
    std::copy(layout.begin(), layout.end(), buffer.begin());
    std::copy(layout.begin(), layout.end(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    float* const work = buffer.data();
    float* const snap = buffer.data() + size;
    const std::size_t dim = st.dim;

    std::barrier<> sync(static_cast<std::ptrdiff_t>(threads));
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::string error;
    auto record_failure = [&](std::string what) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (error.empty()) error = std::move(what);
        failed.store(true);
    };

    // A thread that fails, or that sees another one has failed, leaves the barrier for good
    // (arrive_and_drop), so the others never wait for it and the call ends instead of hanging.
    auto worker = [&](std::size_t w) {
        try {
            const std::size_t lo = cut[w], hi = cut[w + 1], count = hi - lo;
            std::size_t own_begin = 0, own_end = 0;  // owned coordinates, as float offsets
            if (count > 0) {
                own_begin = std::size_t{st.items[lo].head} * dim;
                own_end = (std::size_t{st.items[hi - 1].head} + 1) * dim;
            }
            const auto own_first = static_cast<std::uint32_t>(own_begin / dim);
            const auto own_count = static_cast<std::uint32_t>((own_end - own_begin) / dim);
            const Planner planner{st.items, st.n, st.seed, own_first, own_count};
            const Sources src{work, snap, own_first, own_count};
            Interleaver moves;
            for (std::uint32_t t = 0; t < n_epochs; ++t) {
                const float alpha = learning_rate(t, n_epochs);
                for (std::size_t s = 0; s < kSubSteps; ++s) {
                    std::copy(work + own_begin, work + own_end, snap + own_begin);
                    sync.arrive_and_wait();
                    if (failed.load()) {
                        sync.arrive_and_drop();
                        return;
                    }
                    const std::size_t first = lo + s * count / kSubSteps, last = lo + (s + 1) * count / kSubSteps;
                    moves.run(planner, first, last, t, alpha, work, src, dim, st.a, st.b);
                    sync.arrive_and_wait();
                    if (failed.load()) {
                        sync.arrive_and_drop();
                        return;
                    }
                }
            }
        } catch (const std::exception& ex) {
            record_failure(std::string("UMAP optimisation thread failed: ") + ex.what());
            sync.arrive_and_drop();
        } catch (...) {
            record_failure("UMAP optimisation thread failed");
            sync.arrive_and_drop();
        }
    };

    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (std::size_t w = 0; w < threads; ++w) {
        try {
            pool.emplace_back(worker, w);
        } catch (const std::exception& ex) {
            record_failure(std::string("could not start a UMAP optimisation thread: ") + ex.what());
            // Stand in for every thread that will not run, so the started ones are not left
            // waiting for parties that never arrive.
            for (std::size_t missing = w; missing < threads; ++missing) sync.arrive_and_drop();
            break;
        }
    }
    for (std::thread& th : pool) th.join();
    if (failed.load()) throw InternalError(error);
    std::copy(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size), layout.begin());
}

}  // namespace

void optimize_layout(const UmapGraph& graph, std::span<float> layout, const SgdOptions& opt) {
    const std::size_t n = graph.n, dim = opt.n_components;
    if (n == 0 || opt.n_epochs == 0 || graph.edges.empty()) return;
    MIREL_ASSERT(dim > 0 && layout.size() == n * dim);

    std::vector<Item> items = schedule(graph, opt.n_epochs);
    for (const Item& it : items) MIREL_ASSERT(it.head < n && it.tail < n);
    const Stepper st{items, n, dim, opt.a, opt.b, opt.seed};

    const std::size_t threads = par::n_workers();
    if (threads >= 2 && n >= kMinParallelNodes)
        run_parallel(st, layout, opt.n_epochs, threads);
    else
        run_sequential(st, layout, opt.n_epochs);
}

}  // namespace mirel::umap
