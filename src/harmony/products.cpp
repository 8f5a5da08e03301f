#include "harmony/products.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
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

// The listed rows of src (rows of `width` values), one after another into out.
void gather_rows(std::span<const float> src, std::size_t width, std::span<const std::size_t> rows, float* out) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        MIREL_ASSERT((rows[i] + 1) * width <= src.size());
        std::copy_n(src.data() + rows[i] * width, width, out + i * width);
    }
}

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

namespace {

// c (m × n) := Σ over the k rows of aᵀ·b (a rows of m values, b rows of n): each slice of rows
// gives a partial product, and the partials are added in slice order, so the result does not
// depend on the schedule. operands(begin, end, scratch) returns the slice's rows of a and b
// as contiguous (end − begin) × m and × n matrices, in scratch when they must be gathered.
template <class Operands>
void gemm_atb_sliced(std::span<float> c, std::size_t m, std::size_t n, std::size_t k, Operands operands) {
    const std::size_t slices = std::max<std::size_t>((k + 4 * kTileRows - 1) / (4 * kTileRows), 1);
    const std::size_t per = (k + slices - 1) / slices;
    std::vector<std::vector<float>> parts(slices);
    par::PerWorker<std::vector<float>> scratch;
    par::for_each_index(slices, [&](std::size_t i) {
        const std::size_t begin = i * per, end = std::min(k, begin + per);
        parts[i].assign(m * n, 0.0f);
        if (begin >= end) return;
        const auto [a, b] = operands(begin, end, scratch.local());
        scipy_cblas_sgemm64_(kRowMajor, kTrans, kNoTrans, i64(m), i64(n), i64(end - begin), 1.0f, a, i64(m), b, i64(n),
                             0.0f, parts[i].data(), i64(n));
    });
    std::copy(parts[0].begin(), parts[0].end(), c.begin());
    for (std::size_t i = 1; i < slices; ++i)
        for (std::size_t j = 0; j < m * n; ++j) c[j] += parts[i][j];
}

}  // namespace

void gemm_atb(std::span<float> c, std::span<const float> a, std::span<const float> b, std::size_t m, std::size_t n,
              std::size_t k) {
    MIREL_ASSERT(c.size() == m * n && a.size() == k * m && b.size() == k * n);
    if (m == 0 || n == 0) return;
    gemm_atb_sliced(c, m, n, k, [&](std::size_t begin, std::size_t, std::vector<float>&) {
        return std::pair{a.data() + begin * m, b.data() + begin * n};
    });
}

void gemm_atb_rows(std::span<float> c, std::span<const float> a, std::span<const float> b,
                   std::span<const std::size_t> rows, std::size_t m, std::size_t n) {
    MIREL_ASSERT(c.size() == m * n && m > 0 && n > 0 && a.size() % m == 0 && b.size() % n == 0);
    gemm_atb_sliced(c, m, n, rows.size(), [&](std::size_t begin, std::size_t end, std::vector<float>& buffer) {
        const std::size_t count = end - begin;
        buffer.resize(count * (m + n));
        float* ga = buffer.data();
        float* gb = ga + count * m;
        gather_rows(a, m, rows.subspan(begin, count), ga);
        gather_rows(b, n, rows.subspan(begin, count), gb);
        return std::pair<const float*, const float*>{ga, gb};
    });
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

void gemm_sub_ab_rows(std::span<float> c, std::span<const float> a, std::span<const float> b,
                      std::span<const std::size_t> rows, std::size_t n, std::size_t k) {
    MIREL_ASSERT(b.size() == k * n && n > 0 && k > 0 && a.size() % k == 0 && c.size() % n == 0);
    par::PerWorker<std::vector<float>> scratch;
    par::for_range(rows.size(), kTileRows, [&](std::size_t begin, std::size_t end) {
        const std::size_t count = end - begin;
        std::vector<float>& buffer = scratch.local();
        buffer.resize(count * (k + n));
        float* ga = buffer.data();
        float* shift = ga + count * k;
        gather_rows(a, k, rows.subspan(begin, count), ga);
        std::fill_n(shift, count * n, 0.0f);
        scipy_cblas_sgemm64_(kRowMajor, kNoTrans, kNoTrans, i64(count), i64(n), i64(k), -1.0f, ga, i64(k), b.data(),
                             i64(n), 1.0f, shift, i64(n));
        for (std::size_t i = 0; i < count; ++i) {
            MIREL_ASSERT((rows[begin + i] + 1) * n <= c.size());
            float* row = c.data() + rows[begin + i] * n;
            for (std::size_t j = 0; j < n; ++j) row[j] += shift[i * n + j];
        }
    });
}

}  // namespace mirel::harmony
