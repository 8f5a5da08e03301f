// Log-gamma, digamma and the chi-squared, F and normal distributions that the fits use (declared
// in deseq/options.hpp), from Boost.Math with its error handlers turned off.

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "deseq/options.hpp"

namespace mirel::deseq {

namespace {

namespace bp = boost::math::policies;

// Arguments reaching these are screened or allowed to be degenerate (an infinite statistic,
// a zero count); ignoring Boost's error handlers gives NaN or the limiting value instead of an
// exception on a worker thread. No promotion to long double: the fits are defined in double.
using Policy = bp::policy<bp::domain_error<bp::ignore_error>, bp::overflow_error<bp::ignore_error>,
                          bp::evaluation_error<bp::ignore_error>, bp::pole_error<bp::ignore_error>,
                          bp::promote_double<false>>;

}  // namespace

double lgamma(double x) { return boost::math::lgamma(x, Policy()); }

double digamma(double x) { return boost::math::digamma(x, Policy()); }

double chisq_cdf(double x, double df) {
    if (x <= 0.0) return 0.0;
    if (std::isinf(x)) return 1.0;
    return boost::math::cdf(boost::math::chi_squared_distribution<double, Policy>(df), x);
}

double chisq_upper(double x, double df) {
    if (x <= 0.0) return 1.0;
    return boost::math::cdf(boost::math::complement(boost::math::chi_squared_distribution<double, Policy>(df), x));
}

double f_quantile(double prob, double df1, double df2) {
    return boost::math::quantile(boost::math::fisher_f_distribution<double, Policy>(df1, df2), prob);
}

double normal_cdf(double z) {
    if (std::isinf(z)) return z > 0 ? 1.0 : 0.0;
    return boost::math::cdf(boost::math::normal_distribution<double, Policy>(0.0, 1.0), z);
}

}  // namespace mirel::deseq
