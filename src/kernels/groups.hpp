// Assignment of output rows to groups, as the group aggregations and the rank-test collection
// read it.
#pragma once

#include <cstdint>

namespace mirel::kernels {

// group_of_row[r] for a row with no group: its entries are skipped.
inline constexpr std::uint32_t kNoGroup = 0xFFFFFFFFu;

}  // namespace mirel::kernels
