// A chunk's kept, transformed entries as three parallel lists, in chunk order.
#pragma once

#include <cstdint>
#include <memory>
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

// The most stored entries any part of the chunk holds: a bound on the kept entries of every
// part, so that a part's lists can be allocated once. Costs one pass over the cell spans.
std::size_t largest_part(const ChunkView& view);

// An uninitialised buffer of n elements: a part's lists are written once, front to back, and
// only the pages written are ever touched.
template <class T>
std::unique_ptr<T[]> buffer(std::size_t n) {
    return std::unique_ptr<T[]>(new T[n]);
}

}  // namespace mirel::kernels
