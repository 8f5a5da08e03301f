// Elementary functions written without branches, so that the compiler vectorises the loops
// that call them (glibc's log1pf and expm1 are scalar calls of 10–20 ns each, which dominate a
// pass over a chunk). Special values are handled by selects; accuracy is stated per function.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace mirel::fastmath {

namespace detail {
// c ? a : b on the bit patterns. With floating-point traps honoured the compiler will not turn
// a select of computed floating-point values into a vector blend (it moves the computation
// under a branch instead); integer operations do not trap, so this form stays branch-free.
inline double select(bool c, double a, double b) {
    const std::int64_t mask = -static_cast<std::int64_t>(c);
    return std::bit_cast<double>((std::bit_cast<std::int64_t>(a) & mask) | (std::bit_cast<std::int64_t>(b) & ~mask));
}
inline float select(bool c, float a, float b) {
    const std::int32_t mask = -static_cast<std::int32_t>(c);
    return std::bit_cast<float>((std::bit_cast<std::int32_t>(a) & mask) | (std::bit_cast<std::int32_t>(b) & ~mask));
}

// x = 2^k · m for a positive normal x, with m in [sqrt(1/2), sqrt(2)) so that log m stays
// small on both sides of 0; then f = (m − 1)/(m + 1) (m − 1 is exact in this range), |f| <=
// 0.1716, and log m = 2·atanh(f), whose odd series the callers sum as far as they need.
struct LogArgument {
    double k;
    double f;
};
inline LogArgument reduce_log_argument(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    std::int64_t k = ((bits >> 52) & 0x7ff) - 1023;
    double m = std::bit_cast<double>((bits & 0x000fffffffffffffLL) | 0x3ff0000000000000LL);
    const bool high = m > 1.4142135623730951;
    m *= high ? 0.5 : 1.0;
    k += high;
    return {static_cast<double>(k), (m - 1.0) / (m + 1.0)};
}
}  // namespace detail

// log(1 + v) rounded to float32, within 1 ulp of the exact value (almost always the correctly
// rounded one). 1 + v is exact in float64 for |v| >= 2^-29, and log is evaluated in float64
// with a relative error near 2^-45, far below float32 resolution; below 2^-29, log1p(v)
// rounds to v itself. -1 gives -inf, anything below -1 or NaN gives NaN, +inf gives +inf.
inline float log1p(float v) {
    const double x = 1.0 + static_cast<double>(v);
    // The atanh series to f^15 leaves a relative error below 2e-14.
    const auto [k, f] = detail::reduce_log_argument(x);
    const double s = f * f;
    double p = 1.0 / 15;
    p = p * s + 1.0 / 13;
    p = p * s + 1.0 / 11;
    p = p * s + 1.0 / 9;
    p = p * s + 1.0 / 7;
    p = p * s + 1.0 / 5;
    p = p * s + 1.0 / 3;
    p = p * s + 1.0;
    double r = k * 0.6931471805599453 + 2.0 * f * p;
    // 0 < x < inf holds for every ordinary input; the rest are -1, below -1, +inf and NaN.
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Bitwise & rather than && keeps the conditions free of branches.
    double special = x == 0.0 ? -inf : std::numeric_limits<double>::quiet_NaN();
    special = x == inf ? inf : special;
    r = detail::select((x > 0.0) & (x < inf), r, special);
    const bool tiny = (v < 0x1p-29f) & (v > -0x1p-29f);
    return detail::select(tiny, v, static_cast<float>(r));
}

// exp(x) − 1 in float64 within about 2 ulp. x = k·ln2 + r with |r| <= ln2/2; expm1(r) by
// its Taylor series to r^13 (truncation below 2e-17 relative), then 2^k·expm1(r) + (2^k − 1),
// which is exact for k = 0 and so keeps full relative accuracy near 0.
inline double expm1(double x) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Beyond these, expm1 is +inf or rounds to −1; clamping keeps 2^k within range.
    // Selects on the bit patterns, as in log1p: written as ?: they compile to branches (the
    // compiler keeps floating-point selects under branches while traps are honoured), which
    // stops the loops around this from vectorising.
    using detail::select;
    const double c = select(x > 709.8, 709.8, select(x < -40.0, -40.0, x));
    constexpr double shifter = 0x1.8p52;  // adding it rounds to an integer in the low bits
    const double kd = (c * 1.4426950408889634 + shifter) - shifter;
    const double r = (c - kd * 0x1.62e42fefa3800p-1) - kd * 0x1.ef35793c76730p-45;  // ln2 as hi + lo
    double p = 1.0 / 6227020800.0;  // 1/13!
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r * r + r;  // expm1(r)
    // With half = 2^(k−1), 2·(half·expm1(r) + (half − 1/2)): the same value as
    // 2^k·expm1(r) + (2^k − 1), as powers of two scale exactly, but 2^1024 is never formed.
    const auto k = static_cast<std::int64_t>(kd);
    const double half = std::bit_cast<double>((k + 1022) << 52);
    double y = 2.0 * (half * p + (half - 0.5));
    y = select(x > 709.782712893384, inf, y);
    y = select(x < -40.0, -1.0, y);
    y = select(x == 0.0, x, y);  // keeps the sign of −0
    return select(x != x, x, y);
}

// exp(x) for x in [-708, 0], within 2 units in the last place: Cody–Waite reduction by ln 2
// (its high part has 40 significant bits, so n·hi is exact, and the low part is the rest of
// ln 2) and a degree-12 Taylor polynomial, in plain arithmetic so that a loop of them
// vectorises (the C library's exp is one call per value). NaN and values outside the range
// give unspecified finite or NaN results that callers select away.
inline double exp_nonpositive(double x) {
    x = x < -708.0 ? -708.0 : (x > 0.0 ? 0.0 : x);
    constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer kept in the low bits
    const double t = x * 1.4426950408889634 + kShift;
    const double n = t - kShift;
    const double r = (x - n * 0x1.62e42fefa3p-1) - n * 0x1.3de6af278ece6p-42;  // ln 2 as hi + lo
    double p = 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(t);
    const double scale = std::bit_cast<double>((bits + 1023) << 52);
    return p * scale;
}

// ln x for a positive normal double x, to about one unit in the last place: x = 2^k·m with m in
// [sqrt(1/2), sqrt(2)), ln m = 2·atanh(f) with f = (m − 1)/(m + 1), |f| <= 0.1716, by its series
// to f^21 (truncation below 1e-17 relative), and k·ln 2 added with ln 2 split in two so that
// k·ln2_hi is exact. Plain arithmetic, so a loop of them vectorises where the C library's log
// is one call per value. Zero, negative, subnormal, infinite and NaN inputs give unspecified
// results that callers select away.
inline double log_positive(double x) {
    const auto [kd, f] = detail::reduce_log_argument(x);
    const double s = f * f;
    double p = 1.0 / 21;
    p = p * s + 1.0 / 19;
    p = p * s + 1.0 / 17;
    p = p * s + 1.0 / 15;
    p = p * s + 1.0 / 13;
    p = p * s + 1.0 / 11;
    p = p * s + 1.0 / 9;
    p = p * s + 1.0 / 7;
    p = p * s + 1.0 / 5;
    p = p * s + 1.0 / 3;
    const double two_f = 2.0 * f;
    return kd * 0x1.62e42fefa3800p-1 + (two_f + (two_f * s * p + kd * 0x1.ef35793c76730p-45));
}

}  // namespace mirel::fastmath
