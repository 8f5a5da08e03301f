// Sizes formed from caller-controlled numbers (n·k, rows·cols, groups·vars, runs·n, B·K·d).
//
// A product of extents that does not fit in std::size_t must never wrap into a small number
// that then passes a size check or sizes an allocation: every such product goes through
// `checked_product`, and the caller turns "does not fit" into its own size message (or into
// MemoryError where the product sizes an allocation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

namespace mirel {

// The product of the factors, or nothing when it does not fit in std::size_t. A zero factor
// makes the product 0 whatever the others are.
constexpr std::optional<std::size_t> checked_product(std::initializer_list<std::size_t> factors) {
    std::size_t p = 1;
    bool overflow = false;
    for (std::size_t f : factors) {
        if (f == 0) return 0;
        std::size_t q = 0;
        if (__builtin_mul_overflow(p, f, &q)) overflow = true;
        p = q;
    }
    if (overflow) return std::nullopt;
    return p;
}

// True when a buffer of `count` elements of `bytes` bytes each could exist in this process
// (its byte size fits in a signed pointer difference, as every allocator requires).
constexpr bool fits_in_memory(std::size_t count, std::size_t bytes) {
    auto total = checked_product({count, bytes});
    return total && *total <= static_cast<std::size_t>(PTRDIFF_MAX);
}

}  // namespace mirel
