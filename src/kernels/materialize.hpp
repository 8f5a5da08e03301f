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

    std::size_t size() const { return var.size(); }
};

// The entries of each part, in part order: concatenated they are the chunk in chunk order.
std::vector<Entries> materialize_parts(const ChunkView& view);

// The whole chunk, the parts' lists copied once into buffers sized for the total.
Entries materialize(const ChunkView& view);

// One column of every part's lists joined in part order, into a buffer allocated once.
template <class T, class P>
std::vector<T> concat(const std::vector<P>& parts, std::vector<T> P::*column) {
    std::size_t total = 0;
    for (const P& p : parts) total += (p.*column).size();
    std::vector<T> out;
    out.reserve(total);
    for (const P& p : parts) out.insert(out.end(), (p.*column).begin(), (p.*column).end());
    return out;
}

}  // namespace mirel::kernels
