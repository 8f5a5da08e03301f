// The allocators of kernel buffers.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <tbb/scalable_allocator.h>

namespace mirel {

// Leaves new elements uninitialised on resize, for a buffer that is sized first and then
// written element by element.
template <class T>
struct NoInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = NoInitAllocator<U>;
    };
    NoInitAllocator() = default;
    template <class U>
    NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

// For a large matrix read and written at scattered rows: blocks of 4 MiB and more are aligned
// to 2 MiB and marked for transparent huge pages, so that scattered rows miss the TLB far less
// often (with 4 KiB pages every row of a matrix of tens of megabytes lands on its own page).
// Where the system does not honour the advice the buffer is an ordinary one.
template <class T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t kHuge = std::size_t{2} << 20;
    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T) - kHuge) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < 2 * kHuge) return std::allocator<T>().allocate(n);
        const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
        void* p = std::aligned_alloc(kHuge, rounded);
        if (!p) throw std::bad_alloc();
        ::madvise(p, rounded, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < 2 * kHuge)
            std::allocator<T>().deallocate(p, n);
        else
            std::free(p);
    }
    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept { return true; }
};

namespace par {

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

}  // namespace par
}  // namespace mirel
