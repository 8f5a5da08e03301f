// Weight from one node (or one group of nodes) to each community, accumulated in a dense array.
//
// A dense array indexed by community id with a list of the ids touched since the last reset:
// adding is one indexed store, no hashing, and a reset clears only the touched entries, so a
// visit costs the node's degree however many communities exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mirel::leiden {

class NeighborWeights {
public:
    NeighborWeights() = default;
    explicit NeighborWeights(std::size_t n) : weight_(n, 0.0), seen_(n, 0) {}

    // Makes room for ids below n; existing entries stay zero.
    void grow(std::size_t n) {
        if (n <= weight_.size()) return;
        weight_.resize(n, 0.0);
        seen_.resize(n, 0);
    }

    void add(std::uint32_t c, double w) {
        if (!seen_[c]) {
            seen_[c] = 1;
            touched_.push_back(c);
        }
        weight_[c] += w;
    }

    double operator[](std::uint32_t c) const { return weight_[c]; }

    // The ids touched since the last reset, in order of first touch.
    std::span<const std::uint32_t> touched() const { return touched_; }

    void reset() {
        for (std::uint32_t c : touched_) {
            weight_[c] = 0.0;
            seen_[c] = 0;
        }
        touched_.clear();
    }

private:
    std::vector<double> weight_;
    std::vector<std::uint8_t> seen_;
    std::vector<std::uint32_t> touched_;
};

}  // namespace mirel::leiden
