// Community ids renumbered to 0 … count − 1 in order of first appearance.
#pragma once

#include <cstdint>
#include <span>

namespace mirel::leiden {

// Rewrites the ids in place and returns the count. Every id must be below ids.size().
std::uint32_t renumber(std::span<std::uint32_t> ids);

}  // namespace mirel::leiden
