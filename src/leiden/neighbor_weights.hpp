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
    explicit NeighborWeights(std::size_t n) : slot_(n) {}

    // Makes room for ids below n; existing entries stay zero.
    void grow(std::size_t n) {
        if (n > slot_.size()) slot_.resize(n);
    }

    void add(std::uint32_t c, double w) {
        Slot& s = slot_[c];
        if (!s.seen) {
            s.seen = true;
            touched_.push_back(c);
        }
        s.weight += w;
    }

    double operator[](std::uint32_t c) const { return slot_[c].weight; }

    // The ids touched since the last reset, in order of first touch.
    std::span<const std::uint32_t> touched() const { return touched_; }

    void reset() {
        for (std::uint32_t c : touched_) slot_[c] = Slot{};
        touched_.clear();
    }

private:
    // The weight and its touched mark side by side: one cache line per neighbour visit.
    struct Slot {
        double weight = 0.0;
        bool seen = false;
    };
    std::vector<Slot> slot_;
    std::vector<std::uint32_t> touched_;
};

}  // namespace mirel::leiden
