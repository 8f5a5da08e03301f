// The initial centroids: random rows, reseeded to distinct cells far from each other, then ten
// Lloyd rounds.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/rng.hpp"

namespace mirel::harmony {

// K × d centroids of the N × d rows z (unit rows in practice), not normalised.
std::vector<float> kmeans_init(Rng& rng, std::span<const float> z, std::size_t n, std::size_t d, std::size_t k);

}  // namespace mirel::harmony
