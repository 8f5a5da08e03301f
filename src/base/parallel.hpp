// The parallel vocabulary of every kernel, built once on oneTBB's process-wide work-stealing
// pool (one worker per processor in the process's affinity mask, created on first use).
//
// Kernels split work into independent tasks that write private accumulators or disjoint
// slices of an output, then merge on the calling thread in a fixed order; nothing here takes
// a lock. Exceptions thrown in a task reach the caller of the loop.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/scalable_allocator.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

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

// One T per worker thread that uses it, each created on the thread's first local() and dropped
// with this object: scratch buffers that a call's tasks reuse instead of allocating per task.
// A task must not start nested parallel work while it holds its thread's T.
template <class T>
using PerWorker = tbb::enumerable_thread_specific<T>;

// Allocates from oneTBB's scalable allocator with the element type's alignment (its own
// allocator class ignores over-aligned types, such as 32-byte vectors of doubles).
template <class T>
struct ScalableAllocator {
    using value_type = T;
    static constexpr std::size_t kAlign = alignof(T) > alignof(std::max_align_t) ? alignof(T) : alignof(std::max_align_t);
    ScalableAllocator() = default;
    template <class U>
    ScalableAllocator(const ScalableAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        void* p = scalable_aligned_malloc(n * sizeof(T), kAlign);
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { scalable_aligned_free(p); }
    template <class U>
    bool operator==(const ScalableAllocator<U>&) const noexcept { return true; }
};

// A vector for a task's large scratch or accumulator (a per-part table), from the pool's own
// allocator: it keeps recently freed large blocks for reuse, where the C library hands them
// back to the system and every chunk's tables would cost fresh pages, zeroed by the kernel.
template <class T>
using Vector = std::vector<T, ScalableAllocator<T>>;

template <class It, class Less>
void sort(It first, It last, Less less) {
    tbb::parallel_sort(first, last, less);
}

}  // namespace mirel::par
