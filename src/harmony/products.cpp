#include "harmony/products.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"

// The ILP64 CBLAS of the scipy-openblas64 wheel (symbols prefixed "scipy_", suffixed "64_").
// The enumerations are passed as the int values CBLAS defines for them.
extern "C" void scipy_cblas_sgemm64_(int order, int trans_a, int trans_b, std::int64_t m, std::int64_t n,
                                     std::int64_t k, float alpha, const float* a, std::int64_t lda, const float* b,
                                     std::int64_t ldb, float beta, float* c, std::int64_t ldc);

namespace mirel::harmony {

namespace {

constexpr int kRowMajor = 101;
constexpr int kNoTrans = 111;
constexpr int kTrans = 112;

std::int64_t i64(std::size_t v) { return static_cast<std::int64_t>(v); }

// Rows per task: large enough that OpenBLAS's packing of the shared operand pays off.
constexpr std::size_t kTileRows = 2048;

}  // namespace

void normalize_rows(std::span<float> dst, std::span<const float> src, std::size_t width) {
    MIREL_ASSERT(dst.size() == src.size() && width > 0 && src.size() % width == 0);
    const std::size_t rows = src.size() / width;
    // Rows are independent and an aliased dst row is read fully before it is written.
    par::for_range(rows, 1024, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const float* s = src.data() + i * width;
            float* t = dst.data() + i * width;
            double sum = 0.0;
            for (std::size_t j = 0; j < width; ++j) sum += static_cast<double>(s[j]) * static_cast<double>(s[j]);
            const float f = sum > 0.0 ? static_cast<float>(1.0 / std::sqrt(sum)) : 0.0f;
            for (std::size_t j = 0; j < width; ++j) t[j] = s[j] * f;
        }
    });
}

void gemm_abt(std::span<float> c, std::span<const float> a, std::span<const float> b, std::size_t m, std::size_t n,
              std::size_t k) {
    MIREL_ASSERT(c.size() == m * n && a.size() == m * k && b.size() == n * k && k > 0);
    if (m == 0 || n == 0) return;
    par::for_range(m, kTileRows, [&](std::size_t begin, std::size_t end) {
        scipy_cblas_sgemm64_(kRowMajor, kNoTrans, kTrans, i64(end - begin), i64(n), i64(k), 1.0f,
                             a.data() + begin * k, i64(k), b.data(), i64(k), 0.0f, c.data() + begin * n, i64(n));
    });
}

void gemm_abt_serial(std::span<float> c, std::span<const float> a, std::span<const float> b, std::size_t m,
                     std::size_t n, std::size_t k) {
    MIREL_ASSERT(c.size() == m * n && a.size() == m * k && b.size() == n * k && k > 0);
    if (m == 0 || n == 0) return;
    scipy_cblas_sgemm64_(kRowMajor, kNoTrans, kTrans, i64(m), i64(n), i64(k), 1.0f, a.data(), i64(k), b.data(), i64(k),
                         0.0f, c.data(), i64(n));
}

void gemm_atb(std::span<float> c, std::span<const float> a, std::span<const float> b, std::size_t m, std::size_t n,
              std::size_t k) {
    MIREL_ASSERT(c.size() == m * n && a.size() == k * m && b.size() == k * n);
    if (m == 0 || n == 0) return;
    // The sum runs over the k rows: each slice of rows gives a partial product, and the
    // partials are added in slice order, so the result does not depend on the schedule.
    const std::size_t slices = std::max<std::size_t>((k + 4 * kTileRows - 1) / (4 * kTileRows), 1);
    const std::size_t per = (k + slices - 1) / slices;
    std::vector<std::vector<float>> parts(slices);
    par::for_each_index(slices, [&](std::size_t i) {
        const std::size_t begin = i * per, end = std::min(k, begin + per);
        parts[i].assign(m * n, 0.0f);
        if (begin >= end) return;
        scipy_cblas_sgemm64_(kRowMajor, kTrans, kNoTrans, i64(m), i64(n), i64(end - begin), 1.0f,
                             a.data() + begin * m, i64(m), b.data() + begin * n, i64(n), 0.0f, parts[i].data(),
                             i64(n));
    });
    std::copy(parts[0].begin(), parts[0].end(), c.begin());
    for (std::size_t i = 1; i < slices; ++i)
        for (std::size_t j = 0; j < m * n; ++j) c[j] += parts[i][j];
}

void gemm_sub_ab(std::span<float> c, std::span<const float> a, std::span<const float> b, std::size_t m,
                 std::size_t n, std::size_t k) {
    MIREL_ASSERT(c.size() == m * n && a.size() == m * k && b.size() == k * n);
    if (m == 0 || n == 0 || k == 0) return;
    par::for_range(m, kTileRows, [&](std::size_t begin, std::size_t end) {
        scipy_cblas_sgemm64_(kRowMajor, kNoTrans, kNoTrans, i64(end - begin), i64(n), i64(k), -1.0f,
                             a.data() + begin * k, i64(k), b.data(), i64(n), 1.0f, c.data() + begin * n, i64(n));
    });
}

}  // namespace mirel::harmony
