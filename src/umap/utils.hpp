// Parameters of the layout's low-dimensional similarity curve.
#pragma once

namespace mirel::umap {

struct CurveParams {
    float a, b;
};

// a and b of 1/(1 + a·x^(2b)) fitted by least squares (Levenberg–Marquardt) to the curve that is
// 1 up to min_dist and exp(-(x - min_dist)/spread) beyond, on 300 points over [0, 3·spread].
// Returns (1, 1) when no step improves on the start.
CurveParams find_ab_params(float spread, float min_dist);

}  // namespace mirel::umap
