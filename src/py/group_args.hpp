// The group assignment shared by the group aggregations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mirel::py {

// "group id out of range" unless every element of group_of_row (also those beyond n_rows)
// is below n_groups or the no-group value 4294967295.
void check_groups(std::span<const std::uint32_t> group_of_row, std::size_t n_groups);

}  // namespace mirel::py
