// The parallel vocabulary of every kernel, built once on oneTBB's process-wide work-stealing
// pool (one worker per processor in the process's affinity mask, created on first use).
//
// Kernels split work into independent tasks that write private accumulators or disjoint
// slices of an output, then merge on the calling thread in a fixed order; nothing here takes
// a lock. Exceptions thrown in a task reach the caller of the loop.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <new>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "base/allocators.hpp"

namespace mirel::par {

// Number of worker threads of the pool the calling thread would run on.
inline std::size_t n_workers() {
    int n = tbb::this_task_arena::max_concurrency();
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// f(i) for every i in [0, n), one task per index: for a few coarse, uneven items.
template <class F>
void for_each_index(std::size_t n, F&& f) {
    if (n == 0) return;
    if (n == 1) {
        f(std::size_t{0});
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
        },
        tbb::simple_partitioner());
}

// f(begin, end) over sub-ranges of [0, n) of at least `grain` indices, for many cheap items.
template <class F>
void for_range(std::size_t n, std::size_t grain, F&& f) {
    if (n == 0) return;
    if (n <= grain) {
        f(std::size_t{0}, n);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); });
}

// f(lo, hi) for the consecutive blocks [lo, hi) of `block` indices that cover [0, n), the last
// one shorter, one task per block: for work whose natural unit is a fixed-size block of rows.
template <class F>
void for_each_block(std::size_t n, std::size_t block, F&& f) {
    const std::size_t n_blocks = n / block + (n % block != 0);
    for_each_index(n_blocks, [&](std::size_t b) {
        const std::size_t lo = b * block;
        f(lo, std::min(n, lo + block));
    });
}

// Boundaries [0, b1, …, n] cutting the items 0 … n − 1 into at most `n_blocks` runs of about
// equal total cost (cost[i] of item i); an item is never split, so a heavy item can fill a run
// alone, and empty runs are dropped. Used to balance tasks that own ranges of output.
template <class Cost>
std::vector<std::size_t> balanced_bounds(std::span<const Cost> cost, std::size_t n_blocks) {
    const std::size_t n = cost.size();
    Cost total{0};
    for (Cost c : cost) total += c;
    if (total == Cost{0}) total = Cost{1};
    const Cost t = static_cast<Cost>(std::max<std::size_t>(n_blocks, 1));
    std::vector<std::size_t> bounds{0};
    Cost cum{0};  // cost of the items before i
    for (std::size_t i = 1; i < n; ++i) {
        cum += cost[i - 1];
        if (bounds.size() < static_cast<std::size_t>(t) && cum * t >= total * static_cast<Cost>(bounds.size()))
            bounds.push_back(i);
    }
    bounds.push_back(n);
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    return bounds;
}

// One result per index, computed in parallel and returned in index order.
template <class T, class F>
std::vector<T> map_index(std::size_t n, F&& f) {
    std::vector<T> out(n);
    for_each_index(n, [&](std::size_t i) { out[i] = f(i); });
    return out;
}

// One accumulator per part, in part order: init() -> Acc creates an empty one and
// visit(acc, p) adds part p into it, each part a task of its own. A caller that merges the
// accumulators in this order gets the same result whatever the number of threads and
// whichever task finished first.
template <class Init, class Visit>
auto ordered_fold(std::size_t n_parts, Init&& init, Visit&& visit) {
    using Acc = decltype(init());
    std::vector<Acc> accs(n_parts);
    for_each_index(n_parts, [&](std::size_t p) {
        Acc acc = init();
        visit(acc, p);
        accs[p] = std::move(acc);
    });
    return accs;
}

// One T per worker thread that uses it, each created on the thread's first local() and dropped
// with this object: scratch buffers that a call's tasks reuse instead of allocating per task.
// A task must not start nested parallel work while it holds its thread's T.
template <class T>
using PerWorker = tbb::enumerable_thread_specific<T>;

template <class It, class Less>
void sort(It first, It last, Less less) {
    tbb::parallel_sort(first, last, less);
}

}  // namespace mirel::par
