/*
 * Counting sort of nodes by group id: count each group's size, prefix-sum the counts into start
 * offsets, then place each node through its group's cursor.
 */
#include "leiden/groups.hpp"

namespace mirel::leiden {

Groups group_members(std::span<const std::uint32_t> ids, std::uint32_t count) {
    Groups g;
    g.start.assign(static_cast<std::size_t>(count) + 1, 0);
    for (std::uint32_t id : ids) ++g.start[id + 1];
    for (std::size_t c = 0; c < count; ++c) g.start[c + 1] += g.start[c];
    g.members.resize(ids.size());
    std::vector<std::size_t> cursor(g.start.begin(), g.start.end() - 1);
    // Visiting v in ascending order keeps each group's members sorted.
    for (std::size_t v = 0; v < ids.size(); ++v) g.members[cursor[ids[v]]++] = static_cast<std::uint32_t>(v);
    return g;
}

}  // namespace mirel::leiden
