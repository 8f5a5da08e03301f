// A chunk's kept, transformed entries as three parallel lists, in chunk order.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/chunk.hpp"

namespace mirel::kernels {

// Entry k is (row[k], var[k], value[k]); stored zeros are kept.
struct Entries {
    std::vector<std::uint32_t> row;
    std::vector<std::uint32_t> var;
    std::vector<float> value;
};

Entries materialize(const ChunkView& view);

}  // namespace mirel::kernels
