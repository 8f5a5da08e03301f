// The parallel vocabulary of every kernel, built once on oneTBB's process-wide work-stealing
// pool (one worker per processor in the process's affinity mask, created on first use).
//
// Kernels split work into independent tasks that write private accumulators or disjoint
// slices of an output, then merge on the calling thread in a fixed order; nothing here takes
// a lock. Exceptions thrown in a task reach the caller of the loop.
#pragma once

#include <cstddef>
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
