#include "kernels/gram_panel.hpp"

#include <algorithm>
#include <cstring>

namespace mirel::kernels {

namespace {

// Eight doubles: one AVX-512 register, or several narrower ones where the build targets no
// AVX-512 (loaded and stored through memcpy, in place: a function taking or returning one would
// change its calling convention with the target). This file is built with multiply-adds fused
// where the target has the instruction: the kernel runs at the multiply-add rate, and the
// gram's last bits already depend on the build through BLAS.
typedef double Lanes __attribute__((vector_size(64)));

// One row block's products on columns [c0, c0 + nb), nb ≤ 8·V, for every column a of the strip
// (on a diagonal tile, those below the block's last column). Each gram row a of the strip takes
// V registers of sums over its entries in the block, then adds them to its elements once.
template <std::size_t V>
void panel_block(const StripRuns& runs, std::size_t rb, const double* panel, std::size_t ldp, std::size_t c0,
                 std::size_t nb, bool diagonal, double* gram, std::size_t d) {
    const std::uint32_t* starts = runs.starts.data() + rb * runs.width;
    const std::uint16_t* rows = runs.rows.data();
    const double* vals = runs.vals.data();
    const double* base = panel + c0;
    for (std::size_t a = 0; a < runs.width; ++a) {
        const std::size_t col = runs.lo + a;
        if (diagonal && col >= c0 + nb) break;
        const std::uint32_t e0 = starts[a], e1 = starts[a + 1];
        if (e0 == e1) continue;
        Lanes acc[V] = {};
        for (std::uint32_t e = e0; e < e1; ++e) {
            const double x = vals[e];
            const double* p = base + static_cast<std::size_t>(rows[e]) * ldp;
#pragma GCC unroll 8
            for (std::size_t v = 0; v < V; ++v) {
                Lanes y;
                std::memcpy(&y, p + 8 * v, sizeof y);
                acc[v] += x * y;
            }
        }
        double* g = gram + col * d + c0;
        const std::size_t t0 = diagonal && col > c0 ? col - c0 : 0;
        if (t0 == 0 && nb == 8 * V) {
#pragma GCC unroll 8
            for (std::size_t v = 0; v < V; ++v) {
                Lanes y;
                std::memcpy(&y, g + 8 * v, sizeof y);
                y += acc[v];
                std::memcpy(g + 8 * v, &y, sizeof y);
            }
        } else {
            // Only b ≥ a on a diagonal tile, and only the block's nb columns. The sums go
            // through memory here: indexing a register's lanes would make the compiler keep
            // every sum in memory on the common path above as well.
            alignas(64) double lanes[8 * V];
#pragma GCC unroll 8
            for (std::size_t v = 0; v < V; ++v) std::memcpy(lanes + 8 * v, &acc[v], sizeof acc[v]);
            for (std::size_t t = t0; t < nb; ++t) g[t] += lanes[t];
        }
    }
}

}  // namespace

void add_panel_tile(const StripRuns& runs, const double* panel, std::size_t ldp, std::size_t col_lo,
                    std::size_t col_hi, bool diagonal, double* gram, std::size_t d) {
    constexpr std::size_t kCols = 64;  // columns per group: eight registers of sums
    for (std::size_t rb = 0; rb < runs.n_blocks; ++rb) {
        for (std::size_t c0 = col_lo; c0 < col_hi; c0 += kCols) {
            const std::size_t nb = std::min(kCols, col_hi - c0);
            switch ((nb + 7) / 8) {
                case 1: panel_block<1>(runs, rb, panel, ldp, c0, nb, diagonal, gram, d); break;
                case 2: panel_block<2>(runs, rb, panel, ldp, c0, nb, diagonal, gram, d); break;
                case 3: panel_block<3>(runs, rb, panel, ldp, c0, nb, diagonal, gram, d); break;
                case 4: panel_block<4>(runs, rb, panel, ldp, c0, nb, diagonal, gram, d); break;
                case 5: panel_block<5>(runs, rb, panel, ldp, c0, nb, diagonal, gram, d); break;
                case 6: panel_block<6>(runs, rb, panel, ldp, c0, nb, diagonal, gram, d); break;
                case 7: panel_block<7>(runs, rb, panel, ldp, c0, nb, diagonal, gram, d); break;
                default: panel_block<8>(runs, rb, panel, ldp, c0, nb, diagonal, gram, d); break;
            }
        }
    }
}

}  // namespace mirel::kernels
