#include "umap/core.hpp"

#include <cmath>
#include <limits>

#include "base/rng.hpp"
#include "umap/sgd.hpp"
#include "umap/spectral.hpp"
#include "umap/utils.hpp"

namespace mirel::umap {
namespace {

// Spreads the spectral start to a common size: the largest coordinate becomes 10, a little
// noise breaks exact ties (nodes without edges all sit at the origin), then every column is
// mapped onto [0, 10].
void rescale(std::vector<float>& layout, std::size_t n, std::size_t dim, std::uint64_t seed) {
    float g = 0.0f;
    for (float v : layout)
        if (std::abs(v) > g) g = std::abs(v);
    const float scale = g > 0.0f ? 10.0f / g : 1.0f;

    Rng rng(seed);
    for (float& v : layout) {
        const float noise = static_cast<float>(rng.normal()) * 0.0001f;
        v = v * scale + noise;
    }

    for (std::size_t c = 0; c < dim; ++c) {
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        for (std::size_t r = 0; r < n; ++r) {
            const float v = layout[r * dim + c];
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
        const float range = lo < hi ? hi - lo : 1.0f;
        // ((v - lo)·10)/range, in this order, lands the column maximum on 10 exactly.
        for (std::size_t r = 0; r < n; ++r) {
            float& v = layout[r * dim + c];
            v = (v - lo) * 10.0f / range;
        }
    }
}

}  // namespace

std::vector<float> embed(const UmapGraph& graph, const EmbedOptions& opt) {
    const std::size_t n = graph.n;
    const std::uint32_t n_epochs = opt.n_epochs ? *opt.n_epochs : (n <= 10000 ? 500u : 200u);
    std::vector<float> layout = spectral_layout(graph, opt.n_components, opt.spectral_n_iter, opt.seed);
    rescale(layout, n, opt.n_components, opt.seed);
    const CurveParams ab = find_ab_params(opt.spread, opt.min_dist);
    optimize_layout(graph, layout, {opt.n_components, n_epochs, ab.a, ab.b, opt.seed});
    return layout;
}

}  // namespace mirel::umap
