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
    explicit NeighborWeights(std::size_t n) : slot_(n), touched_(n) {}

    // Makes room for ids below n; existing entries stay zero.
    void grow(std::size_t n) {
        if (n > slot_.size()) {
            slot_.resize(n);
            touched_.resize(n);
        }
    }

    void add(std::uint32_t c, double w) {
        Slot& s = slot_[c];
        if (!s.seen) {
            s.seen = 1;
            touched_[n_touched_++] = c;
        }
        s.weight += w;
    }

    double operator[](std::uint32_t c) const { return slot_[c].weight; }

    // The ids touched since the last reset, in order of first touch.
    std::span<const std::uint32_t> touched() const { return {touched_.data(), n_touched_}; }

    void reset() {
        for (std::size_t i = 0; i < n_touched_; ++i) slot_[touched_[i]] = Slot{};
        n_touched_ = 0;
    }

private:
    // The weight and its touched mark side by side: one cache line per neighbour visit. The mark
    // is a word, not a bool: a store through a character type may alias anything, and would make
    // the compiler reload every pointer of the caller's loop after each add.
    struct Slot {
        double weight = 0.0;
        std::uint32_t seen = 0;
    };
    std::vector<Slot> slot_;
    // At most one entry per id, so sized once to the id count: adding never reallocates.
    std::vector<std::uint32_t> touched_;
    std::size_t n_touched_ = 0;
};

}  // namespace mirel::leiden
