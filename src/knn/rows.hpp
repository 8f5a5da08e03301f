// Row matrices and the direct distance of the nearest-neighbour search.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace mirel::knn {

// A borrowed float32 n × d matrix.
struct RowMatrix {
    std::span<const float> values;  // n·d
    std::size_t n = 0;
    std::size_t d = 0;

    const float* row(std::size_t i) const { return values.data() + i * d; }
};

// ‖x_i‖² of every row, each summed in float32 in column order; parallel over rows.
std::vector<float> squared_norms(const RowMatrix& x);

// Squared Euclidean distance of two rows of length d, computed directly: the leading multiple
// of 8 columns in eight float32 lanes (lane r takes the columns j ≡ r mod 8), the lanes added
// in order 0 to 7, then the remaining d mod 8 terms in column order. Fixing the order makes the
// returned distances the same whatever the caller (search, refinement, final pass) and thread.
inline float sq_dist(const float* a, const float* b, std::size_t d) {
    float lane[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const std::size_t m = d - d % 8;
    for (std::size_t j = 0; j < m; j += 8) {
        for (std::size_t r = 0; r < 8; ++r) {
            const float t = a[j + r] - b[j + r];
            lane[r] += t * t;
        }
    }
    float s = lane[0];
    for (std::size_t r = 1; r < 8; ++r) s += lane[r];
    for (std::size_t j = m; j < d; ++j) {
        const float t = a[j] - b[j];
        s += t * t;
    }
    return s;
}

}  // namespace mirel::knn
