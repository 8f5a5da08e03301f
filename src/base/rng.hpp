// The seedable generator every randomised kernel uses: xoshiro256** seeded through SplitMix64.
//
// All derived draws are defined here, in plain integer and IEEE arithmetic, so that a seed
// gives the same numbers with any compiler and standard library (std::uniform_*_distribution
// and std::normal_distribution are implementation-defined and are not used):
// - next_u64(): the xoshiro256** output;
// - uniform(): (next_u64() >> 11) · 2^-53, a double in [0, 1) from the top 53 bits;
// - below(bound): an unbiased integer in [0, bound) by Lemire's multiply-and-reject;
// - shuffle(): Fisher–Yates from the last position down, one below() per position;
// - normal(): Marsaglia's polar method, which needs only uniform(), log and sqrt (no
//   trigonometry), and returns the second value of each accepted pair on the next call.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace mirel {

// The SplitMix64 finaliser: a bijective 64-bit mix. Used to derive task seeds from one draw
// and a task index, so that parallel tasks get independent generators whatever the schedule.
constexpr std::uint64_t splitmix64_mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// One step of the SplitMix64 sequence: advance the state by the golden-ratio increment and mix.
constexpr std::uint64_t splitmix64_next(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15ULL;
    return splitmix64_mix(state);
}

class Rng {
public:
    // The four state words are the first four SplitMix64 outputs from `seed`; they are never
    // all zero, so every seed (0 included) gives a full-period stream.
    explicit Rng(std::uint64_t seed) {
        std::uint64_t sm = seed;
        for (std::uint64_t& w : s_) w = splitmix64_next(sm);
    }

    std::uint64_t next_u64() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // Uniform double in [0, 1) from the top 53 bits of the next 64-bit value.
    double uniform() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

    // Uniform integer in [0, bound); bound > 0. Rejection keeps it exactly uniform; the
    // rejected fraction is below bound / 2^64, so it almost never draws twice.
    std::uint64_t below(std::uint64_t bound) {
        unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * bound;
        auto low = static_cast<std::uint64_t>(m);
        if (low < bound) {
            const std::uint64_t threshold = (0 - bound) % bound;
            while (low < threshold) {
                m = static_cast<unsigned __int128>(next_u64()) * bound;
                low = static_cast<std::uint64_t>(m);
            }
        }
        return static_cast<std::uint64_t>(m >> 64);
    }

    // Fisher–Yates: position i (from the last down to 1) swaps with a uniform j in [0, i].
    template <class T>
    void shuffle(std::span<T> items) {
        for (std::size_t i = items.size(); i > 1; --i) {
            const auto j = static_cast<std::size_t>(below(i));
            std::swap(items[i - 1], items[j]);
        }
    }

    // Standard normal sample (float64). Callers that store float32 round this value.
    double normal() {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        double u, v, s;
        do {
            u = 2.0 * uniform() - 1.0;
            v = 2.0 * uniform() - 1.0;
            s = u * u + v * v;
        } while (s >= 1.0 || s == 0.0);
        const double f = std::sqrt(-2.0 * std::log(s) / s);
        spare_ = v * f;
        has_spare_ = true;
        return u * f;
    }

private:
    static constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    std::uint64_t s_[4];
    double spare_ = 0.0;
    bool has_spare_ = false;
};

}  // namespace mirel
