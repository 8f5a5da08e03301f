// The members of each group of a labelling, as one array ordered by group, then by node id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mirel::leiden {

struct Groups {
    std::vector<std::size_t> start;      // count + 1 entries; group g is members[start[g] … start[g+1])
    std::vector<std::uint32_t> members;  // node ids, ascending within each group

    std::span<const std::uint32_t> of(std::size_t g) const {
        return std::span<const std::uint32_t>(members).subspan(start[g], start[g + 1] - start[g]);
    }
};

// A counting sort of the nodes by id; every id must be below count.
Groups group_members(std::span<const std::uint32_t> ids, std::uint32_t count);

}  // namespace mirel::leiden
