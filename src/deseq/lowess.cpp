#include "deseq/lowess.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <optional>

#include "base/error.hpp"

namespace mirel::deseq {
namespace {

struct Points {
    std::span<const double> x, y;
    double range;  // x[n-1] - x[0]
    // Every x is finite: x is then truly non-decreasing (NaN is the only way an unsorted x gets
    // past the caller's check) and a window's weighted points can be found by bisection.
    bool finite;
};

double cube(double v) { return v * v * v; }
double square(double v) { return v * v; }

// max that propagates a NaN from either side, so that a window touching a NaN x gets a NaN
// radius and no weighted point (its fitted value is then its own y).
double max_nan(double a, double b) { return std::isnan(a) || a > b ? a : b; }

// Number of points in each local fit: ⌊f·n + 1e-7⌋ within [2, n]. The product is clamped
// before truncation so that a huge or NaN f cannot overflow the conversion.
std::size_t span_points(double f, std::size_t n) {
    const double t = std::fmin(std::fmax(f * static_cast<double>(n) + 1e-7, 0.0), 4294967295.0);
    return std::max<std::size_t>(2, std::min(n, static_cast<std::size_t>(t)));
}

// Weight sums of a window: Σw, Σw·(x - x[i]) and Σw·y.
struct Moments {
    double a = 0.0, sx = 0.0, sy = 0.0;
};

// Tricube weight of distance d on radius h (its reciprocal inv_h): 1 within 0.001·h, 0 beyond
// 0.999·h. Multiplying by 1/h instead of dividing by h moves d/h by at most an ulp and saves
// the division, the costliest step of a fit.
double tricube(double d, double h1, double h9, double inv_h) {
    const double t = cube(1.0 - cube(d * inv_h));
    return d <= h9 ? (d <= h1 ? 1.0 : t) : 0.0;
}

// Weighted least-squares line through points lo..hi (weights w, unnormalised, their moments
// m), evaluated at x[i]; nothing when the weights sum to zero or less. Positions are taken
// relative to x[i], so a large common offset of x costs no precision. The line's value is the
// weighted mean of y plus the slope correction (b/c)·Σw(x-x̄)y/Σw, with b = x[i] - x̄ and c the
// weighted variance of x, summed about x̄ in a second pass (a one-pass variance cancels); the
// correction is dropped when the spread of x is negligible against the whole range.
std::optional<double> weighted_line(const Points& p, std::size_t i, std::size_t lo, std::size_t hi,
                                    std::span<const double> w, const Moments& m, double h) {
    if (m.a <= 0) return std::nullopt;
    const double mean_y = m.sy / m.a;
    if (!(h > 0)) return mean_y;

    const double* x = p.x.data();
    const double* y = p.y.data();
    const double xi = x[i];
    const double xbar = m.sx / m.a;
    const std::size_t end = hi + 1;
    // Vector lanes: a strictly sequential sum cannot vectorise.
    double c = 0.0, t = 0.0;
#pragma omp simd reduction(+ : c, t)
    for (std::size_t j = lo; j < end; ++j) {
        const double dx = (x[j] - xi) - xbar;
        const double wd = w[j] * dx;
        c += wd * dx;
        t += wd * y[j];
    }
    c /= m.a;
    if (!(std::sqrt(c) > 0.001 * p.range)) return mean_y;
    t /= m.a;
    return mean_y + (-xbar / c) * t;
}

// Local fit at x[i] over the window nleft..nright: tricube weights of the distance to x[i] on
// the radius h, times the robustness weights. Points past nright tied with its x are inside
// the radius and take part. Nothing when all weights are 0. The sums start at nleft whatever
// its weight: a zero weight times a NaN or infinite y is NaN.
std::optional<double> local_fit(const Points& p, std::size_t i, std::size_t nleft, std::size_t nright,
                                std::span<const double> rw, std::span<double> w) {
    const double* x = p.x.data();
    const double* y = p.y.data();
    const double* r = rw.data();
    double* wt = w.data();
    const std::size_t n = p.x.size();
    const double xi = x[i];
    const double h = max_nan(xi - x[nleft], x[nright] - xi);
    const double h9 = 0.999 * h;
    const double h1 = 0.001 * h;
    const double inv_h = 1.0 / h;
    Moments m;

    if (p.finite) {
        // Sorted finite x: the window ends at the last point right of x[i] within 0.999·h,
        // found by bisection; the weights and their moments then take one branch-free pass in
        // four interleaved lanes.
        const std::size_t end = static_cast<std::size_t>(
            std::partition_point(x + i, x + n, [&](double v) { return v - xi <= h9; }) - x);
        // The weights and their moments in one pass, in vector lanes (a strictly sequential
        // sum cannot vectorise).
        double a = 0.0, sx = 0.0, sy = 0.0;
#pragma omp simd reduction(+ : a, sx, sy)
        for (std::size_t j = nleft; j < end; ++j) {
            const double dx = x[j] - xi;
            const double wj = tricube(std::fabs(dx), h1, h9, inv_h) * r[j];
            wt[j] = wj;
            a += wj;
            sx += wj * dx;
            sy += wj * y[j];
        }
        m = {a, sx, sy};
        return weighted_line(p, i, nleft, end - 1, w, m, h);
    }

    // With NaN or infinite x the weighted points need not be one run: scan as far as the first
    // point right of x[i] beyond the radius; the last weighted point ends the window.
    std::optional<std::size_t> nrt;
    for (std::size_t j = nleft; j < n; ++j) {
        const double d = std::fabs(x[j] - xi);
        if (!(d <= h9) && x[j] > xi) break;
        wt[j] = tricube(d, h1, h9, inv_h) * r[j];
        if (d <= h9) nrt = j;
    }
    if (!nrt) return std::nullopt;
    for (std::size_t j = nleft; j <= *nrt; ++j) {
        m.a += wt[j];
        m.sx += wt[j] * (x[j] - xi);
        m.sy += wt[j] * y[j];
    }
    return weighted_line(p, i, nleft, *nrt, w, m, h);
}

// One smoothing pass: fits at selected points, linear interpolation between them. After each
// fit, the following points within delta of it are skipped (interpolated once the next fit is
// known), and points tied with it take its value without a fit of their own.
void smooth_pass(const Points& p, std::size_t ns, double delta, std::span<const double> rw,
                 std::span<double> w, std::span<double> ys) {
    const double* x = p.x.data();
    const std::size_t n = p.x.size();
    std::size_t nleft = 0, nright = ns - 1;
    std::size_t last = 0;
    bool fitted_any = false;
    std::size_t i = 0;
    for (;;) {
        // Slide the window right while that shrinks its radius around x[i].
        while (nright < n - 1 && x[i] - x[nleft] > x[nright + 1] - x[i]) {
            ++nleft;
            ++nright;
        }
        const std::optional<double> fit = local_fit(p, i, nleft, nright, rw, w);
        ys[i] = fit ? *fit : p.y[i];

        if (fitted_any && last + 1 < i) {
            const double span = x[i] - x[last];
            for (std::size_t j = last + 1; j < i; ++j) {
                const double alpha = (x[j] - x[last]) / span;
                ys[j] = alpha * ys[i] + (1.0 - alpha) * ys[last];
            }
        }
        last = i;
        fitted_any = true;

        const double cut = x[last] + delta;
        std::size_t j = last + 1;
        for (; j < n && x[j] <= cut; ++j)
            if (x[j] == x[last]) {
                ys[j] = ys[last];
                last = j;
            }
        i = std::max(last + 1, j - 1);
        if (last >= n - 1) break;
    }
}

// 6 × the median of a (reordered), NaN counted above every number.
double six_times_median(std::span<double> a) {
    const auto less = [](double u, double v) { return u < v || (std::isnan(v) && !std::isnan(u)); };
    const std::size_t n = a.size();
    const std::size_t m = n / 2;
    std::nth_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(m), a.end(), less);
    if (n % 2 == 1) return 6.0 * a[m];
    const double below = *std::max_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(m), less);
    return 3.0 * (a[m] + below);
}

}  // namespace

std::vector<double> lowess(std::span<const double> x, std::span<const double> y, const LowessOptions& opt) {
    MIREL_ASSERT(x.size() == y.size());
    const std::size_t n = x.size();
    if (n < 2) return std::vector<double>(y.begin(), y.end());

    const Points p{x, y, x[n - 1] - x[0], std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); })};
    const std::size_t ns = span_points(opt.f, n);
    std::vector<double> ys(n);
    // The first pass has no robustness weights; weights of 1 leave its tricube weights exact.
    std::vector<double> rw(n, 1.0);
    std::vector<double> work(n);  // local weights during a pass, absolute residuals after it

    const std::uint64_t passes = std::uint64_t{opt.iter} + 1;
    for (std::uint64_t k = 1;; ++k) {
        smooth_pass(p, ns, opt.delta, rw, work, ys);
        if (k == passes) break;

        double sum_abs = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            work[j] = std::fabs(y[j] - ys[j]);
            sum_abs += work[j];
        }
        const double sc = sum_abs / static_cast<double>(n);
        const double cmad = six_times_median(work);
        // Residuals negligible against their mean size: the fit is already exact.
        if (cmad < 1e-7 * sc) break;

        // Bisquare robustness weights (1 within 0.001·cmad, 0 beyond 0.999·cmad).
        const double c9 = 0.999 * cmad;
        const double c1 = 0.001 * cmad;
        // Weights equal to the last pass's give that pass again, and so every pass after it:
        // its result is final. This bounds the work of a huge `iter` once the weights settle.
        bool settled = true;
        for (std::size_t j = 0; j < n; ++j) {
            const double r = std::fabs(y[j] - ys[j]);
            const double w = r <= c1 ? 1.0 : r <= c9 ? square(1.0 - square(r / cmad)) : 0.0;
            settled = settled && std::bit_cast<std::uint64_t>(w) == std::bit_cast<std::uint64_t>(rw[j]);
            rw[j] = w;
        }
        if (settled) break;
    }
    return ys;
}

}  // namespace mirel::deseq
