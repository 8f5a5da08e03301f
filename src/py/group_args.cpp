#include "py/group_args.hpp"

#include <algorithm>

#include "kernels/group_sums.hpp"
#include "py/frame.hpp"

namespace mirel::py {

void check_groups(std::span<const std::uint32_t> group_of_row, std::size_t n_groups) {
    // The largest id other than "no group" (which wraps to 0 when 1 is added), in a loop that
    // vectorises: it runs with the interpreter lock held.
    static_assert(kernels::kNoGroup + 1u == 0u);
    std::uint32_t top = 0;  // largest id + 1
    for (std::uint32_t g : group_of_row) top = std::max(top, g + 1u);
    if (top > n_groups) value_error("group id out of range");
}

}  // namespace mirel::py
