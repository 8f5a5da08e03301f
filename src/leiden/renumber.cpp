/*
 * Relabels ids by first appearance, through a table from old id to new id.
 */
#include "leiden/renumber.hpp"

#include <limits>
#include <vector>

#include "base/error.hpp"

namespace mirel::leiden {

std::uint32_t renumber(std::span<std::uint32_t> ids) {
    constexpr std::uint32_t kUnassigned = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> number(ids.size(), kUnassigned);
    std::uint32_t count = 0;
    for (std::uint32_t& id : ids) {
        MIREL_ASSERT(id < ids.size());
        std::uint32_t& k = number[id];
        // Example: ids 5, 2, 5 become 0, 1, 0, and the count is 2.
        if (k == kUnassigned) k = count++;
        id = k;
    }
    return count;
}

}  // namespace mirel::leiden
