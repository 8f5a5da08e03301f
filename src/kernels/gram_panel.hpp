// The Gram pass's middle way between pair-by-pair updates and BLAS on zero-filled tiles: a
// tile's rows side read sparse, its columns side read from the batch's zero-filled panel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirel::kernels {

// Rows of a batch per block of the panel kernel: a block of the panel's rows times one group of
// columns (64 rows × 64 columns of doubles, 32 KiB) stays in the core's first-level cache
// while every gram row of the tile takes its products from it.
constexpr std::size_t kPanelBlockRows = 64;

// One column strip's entries of a batch's rows, regrouped by (row block, column): the entries
// of column lo + a in the rows of block rb are [starts[rb·width + a], starts[rb·width + a + 1]),
// rows ascending, each with its row within the batch and its value.
struct StripRuns {
    std::size_t lo = 0, width = 0, n_blocks = 0;
    std::vector<std::uint32_t> starts;
    std::vector<std::uint16_t> rows;  // a batch holds at most kMaxBatchRows rows
    std::vector<double> vals;
};

constexpr std::size_t kMaxBatchRows = 1 << 16;

// gram[a·d + b] += Σ_r x[r, a] · panel[r·ldp + b] for the strip's columns a and the columns b of
// [col_lo, col_hi), where x[r, a] are the runs' entries: on a diagonal tile only b ≥ a. The
// panel holds the batch's rows, zero-filled; its row stride ldp is d rounded up to a multiple
// of 8, as are col_lo and, unless it is d, col_hi. Each element takes, row block after row block, the sum of the block's
// products added in row order, so the result depends on the batch and its blocks only.
void add_panel_tile(const StripRuns& runs, const double* panel, std::size_t ldp, std::size_t col_lo,
                    std::size_t col_hi, bool diagonal, double* gram, std::size_t d);

}  // namespace mirel::kernels
