/*
 * Samples the target curve, then fits a and b by damped Gauss–Newton (Levenberg–Marquardt) steps,
 * each tried against the sum of squared errors that `residual` measures. A step is kept only if
 * both values stay positive and the error falls; a kept step lowers the damping tenfold, a
 * rejected one raises it tenfold.
 */
#include "umap/utils.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace mirel::umap {
namespace {

// Sample spacing is 3·spread/299: with spread 1 the x values run 0, 0.01003, … up to 3.
constexpr int kPoints = 300;
constexpr int kMaxIterations = 500;

struct Samples {
    std::array<double, kPoints> x, y;
};

// Sum of squared gaps between model and target; at x = 0 both are 1, so that point adds nothing.
double residual(const Samples& s, double a, double b) {
    double f = 0.0;
    for (int i = 0; i < kPoints; ++i) {
        const double r = 1.0 / (1.0 + a * std::pow(s.x[i], 2.0 * b)) - s.y[i];
        f += r * r;
    }
    return f;
}

}  // namespace

CurveParams find_ab_params(float spread, float min_dist) {
    const double sp = spread, md = min_dist;
    Samples s;
    for (int i = 0; i < kPoints; ++i) {
        s.x[i] = i * 3.0 * sp / (kPoints - 1);
        s.y[i] = s.x[i] < md ? 1.0 : std::exp(-(s.x[i] - md) / sp);
    }

    double a = 1.0, b = 1.0, lambda = 0.001;
    double f = residual(s, a, b);
    for (int it = 0; it < kMaxIterations; ++it) {
        // Normal equations of the Gauss–Newton step. x = 0 is left out: its model value is 1
        // for every (a, b) and ln 0 would poison the b derivative.
        double jaa = 0.0, jbb = 0.0, jab = 0.0, ga = 0.0, gb = 0.0;
        for (int i = 0; i < kPoints; ++i) {
            const double x = s.x[i];
            if (!(x > 0.0)) continue;
            const double p = std::pow(x, 2.0 * b);
            const double den = 1.0 + a * p;
            const double da = -p / (den * den);
            const double db = -2.0 * a * p * std::log(x) / (den * den);
            const double r = 1.0 / den - s.y[i];
            jaa += da * da;
            jbb += db * db;
            jab += da * db;
            ga += r * da;
            gb += r * db;
        }
        // Scaling the diagonal by (1 + lambda) shortens the step toward steepest descent as lambda
        // grows.
        const double aa = (1.0 + lambda) * jaa, bb = (1.0 + lambda) * jbb;
        const double det = aa * bb - jab * jab;
        if (std::abs(det) < 1e-300) break;
        // Cramer's rule on the damped 2 × 2 system.
        const double a2 = a - (bb * ga - jab * gb) / det;
        const double b2 = b - (aa * gb - jab * ga) / det;

        bool accepted = false;
        if (a2 > 0.0 && b2 > 0.0) {
            const double f2 = residual(s, a2, b2);
            if (f > f2) {
                accepted = true;
                a = a2;
                b = b2;
                // Stops once an accepted step gains less than 1e-15 of the current error.
                if (std::max(f, 1e-300) * 1e-15 > f - f2) break;
                lambda = std::max(lambda / 10.0, 1e-12);
                f = f2;
            }
        }
        if (!accepted) {
            lambda *= 10.0;
            // Beyond 1e12 the search ends, keeping the last accepted a and b.
            if (lambda > 1e12) break;
        }
    }
    return {static_cast<float>(a), static_cast<float>(b)};
}

}  // namespace mirel::umap
