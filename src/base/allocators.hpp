// The allocators of kernel buffers.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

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
