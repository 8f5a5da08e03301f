// AVX-512 pieces of the parallel layout: d^b for sixteen positive floats, and gathers and
// scatters of sixteen 2-D points.
#pragma once

#if defined(__AVX512F__)
#include <immintrin.h>

#include <cstdint>

namespace mirel::umap::vec16 {

constexpr __mmask16 kAll = 0xFFFF;

// x^b for x > 0 as 2^(b·log2 x), the form the scalar layout computes with exp and ln, and as
// accurate: within 6 ulp of the exact power where |b·log2 x| <= 10, and about 0.6·|b·log2 x| ulp
// beyond, where the rounding of the exponent to float32 dominates (exp(b·ln x) in float32:
// 5.3 ulp, and the same growth). log2 m for the mantissa m in [0.75, 1.5) and 2^r for r in
// [−0.5, 0.5] are polynomials fitted on Chebyshev nodes; AVX-512's getexp, getmant and scalef
// split and rebuild the exponent, subnormal inputs and results included. The exponent is
// clamped to [−160, 160], so an infinite x gives an infinite power, as exp does, and not NaN.
inline __m512 pow_positive(__m512 x, __m512 b) {
    const __m512 one = _mm512_set1_ps(1.0f);
    __m512 m = _mm512_maskz_getmant_ps(kAll, x, _MM_MANT_NORM_1_2, _MM_MANT_SIGN_zero);
    __m512 e = _mm512_maskz_getexp_ps(kAll, x);
    const __mmask16 upper = _mm512_cmp_ps_mask(m, _mm512_set1_ps(1.5f), _CMP_GE_OQ);
    m = _mm512_mask_mul_ps(m, upper, m, _mm512_set1_ps(0.5f));
    e = _mm512_mask_add_ps(e, upper, e, one);
    const __m512 f = _mm512_sub_ps(m, one);
    __m512 p = _mm512_set1_ps(-0.06450843811035156f);
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.1508518010377884f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(-0.19031889736652374f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.2090824544429779f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(-0.24014168977737427f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.2883845567703247f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(-0.3606750965118408f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.48090076446533203f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(-0.7213475108146667f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.4426950216293335f));
    const __m512 log2x = _mm512_fmadd_ps(f, p, e);

    __m512 y = _mm512_mul_ps(b, log2x);
    y = _mm512_maskz_max_ps(kAll, _mm512_maskz_min_ps(kAll, y, _mm512_set1_ps(160.0f)), _mm512_set1_ps(-160.0f));
    const __m512 k = _mm512_maskz_roundscale_ps(kAll, y, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 r = _mm512_sub_ps(y, k);
    __m512 q = _mm512_set1_ps(0.00015469732170458883f);
    q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(0.0013400432653725147f));
    q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(0.00961802527308464f));
    q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(0.05550327152013779f));
    q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(0.24022650718688965f));
    q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(0.6931471824645996f));
    q = _mm512_fmadd_ps(q, r, one);
    return _mm512_maskz_scalef_ps(kAll, q, k);
}

// Lanes 0 … 7 and 8 … 15. (Zero-masked forms here and below, with every lane selected: gcc 12
// warns of an uninitialised value inside the plain forms of these intrinsics.)
inline __m256i lower_half(__m512i idx) { return _mm512_maskz_extracti64x4_epi64(0xFF, idx, 0); }
inline __m256i upper_half(__m512i idx) { return _mm512_maskz_extracti64x4_epi64(0xFF, idx, 1); }

// Lane l of `first` and `second` get the two 32-bit halves of the 64-bit element idx[l] of
// `base` (lanes outside `m` get 0 and read nothing).
inline void gather_pairs(const void* base, __m512i idx, __mmask16 m, __m512i& first, __m512i& second) {
    const __m512i q0 = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), static_cast<__mmask8>(m),
                                                   lower_half(idx), base, 8);
    const __m512i q1 = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), static_cast<__mmask8>(m >> 8),
                                                   upper_half(idx), base, 8);
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    first = _mm512_permutex2var_epi32(q0, even, q1);
    second = _mm512_permutex2var_epi32(q0, odd, q1);
}

inline void gather_points(const float* base, __m512i idx, __mmask16 m, __m512& x, __m512& y) {
    __m512i a, b;
    gather_pairs(base, idx, m, a, b);
    x = _mm512_castsi512_ps(a);
    y = _mm512_castsi512_ps(b);
}

// Writes (x[l], y[l]) to point idx[l] of `base` for the lanes in `m`; their indices must differ.
inline void scatter_points(float* base, __m512i idx, __mmask16 m, __m512 x, __m512 y) {
    const __m512i lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    const __m512i xi = _mm512_castps_si512(x), yi = _mm512_castps_si512(y);
    _mm512_mask_i32scatter_epi64(base, static_cast<__mmask8>(m), lower_half(idx),
                                 _mm512_permutex2var_epi32(xi, lo, yi), 8);
    _mm512_mask_i32scatter_epi64(base, static_cast<__mmask8>(m >> 8), upper_half(idx),
                                 _mm512_permutex2var_epi32(xi, hi, yi), 8);
}

}  // namespace mirel::umap::vec16
#endif
