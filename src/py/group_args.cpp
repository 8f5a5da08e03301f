#include "py/group_args.hpp"

#include "kernels/group_sums.hpp"
#include "py/frame.hpp"

namespace mirel::py {

void check_groups(std::span<const std::uint32_t> group_of_row, std::size_t n_groups) {
    for (std::uint32_t g : group_of_row)
        if (g != kernels::kNoGroup && g >= n_groups) value_error("group id out of range");
}

}  // namespace mirel::py
