// The layout driver: spectral start, rescaling and noise, curve fit, optimisation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "umap/graph.hpp"

namespace mirel::umap {

struct EmbedOptions {
    std::uint32_t n_components = 2;
    float min_dist = 0.5f;
    float spread = 1.0f;
    std::optional<std::uint32_t> n_epochs;  // absent: 500 up to 10000 nodes, 200 above
    std::uint32_t spectral_n_iter = 100;
    std::uint64_t seed = 0;
};

// The layout of `graph`, graph.n × n_components float32.
std::vector<float> embed(const UmapGraph& graph, const EmbedOptions& opt);

}  // namespace mirel::umap
