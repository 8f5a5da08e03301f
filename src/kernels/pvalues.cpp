#include "kernels/pvalues.hpp"

#include <cmath>
#include <limits>

#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>

#include "base/parallel.hpp"

namespace mirel::kernels {

namespace {

namespace bp = boost::math::policies;

// Inputs are screened before Boost sees them, so its error handlers never fire on valid data;
// ignoring them (NaN or the best estimate) keeps worker threads free of exceptions. The
// survival functions come from the complement forms, which evaluate the upper tail directly
// (erfc, incomplete beta) instead of as 1 − cdf, so tails far below 1e-16 keep full relative
// precision.
using Policy = bp::policy<bp::domain_error<bp::ignore_error>, bp::overflow_error<bp::ignore_error>,
                          bp::evaluation_error<bp::ignore_error>, bp::pole_error<bp::ignore_error>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Doubles the one-sided tail and caps it at 1; a NaN tail gives 1 (`p < 1` is false).
double two_sided(double tail) {
    const double p = 2.0 * tail;
    return p < 1.0 ? p : 1.0;
}

// Element-wise maps are cheap per element; ranges this long amortise the task overhead.
constexpr std::size_t kGrain = 2048;

}  // namespace

std::vector<double> t_pvalues(std::span<const double> t, std::span<const double> df) {
    std::vector<double> p(t.size());
    par::for_range(t.size(), kGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            // `df > 0` is false for NaN.
            if (!std::isfinite(t[i]) || !(df[i] > 0.0)) {
                p[i] = kNaN;
                continue;
            }
            const boost::math::students_t_distribution<double, Policy> dist(df[i]);
            p[i] = two_sided(boost::math::cdf(boost::math::complement(dist, std::fabs(t[i]))));
        }
    });
    return p;
}

std::vector<double> normal_pvalues(std::span<const double> z) {
    std::vector<double> p(z.size());
    const boost::math::normal_distribution<double, Policy> dist(0.0, 1.0);
    par::for_range(z.size(), kGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            p[i] = std::isfinite(z[i]) ? two_sided(boost::math::cdf(boost::math::complement(dist, std::fabs(z[i]))))
                                       : kNaN;
    });
    return p;
}

}  // namespace mirel::kernels
