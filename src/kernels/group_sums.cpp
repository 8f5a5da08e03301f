#include "kernels/group_sums.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels/materialize.hpp"

namespace mirel::kernels {

namespace {

// Var boundaries [b0 = 0, b1, …, n_vars] cutting the entries into at most `tasks` blocks of
// about equal entry counts; a var is never split, so one heavy var can leave a block alone.
std::vector<std::size_t> var_blocks(const std::vector<Entries>& parts, std::size_t n_vars, std::size_t tasks) {
    std::vector<std::uint64_t> count(n_vars, 0);
    std::uint64_t n = 0;
    for (const Entries& p : parts) {
        for (std::uint32_t i : p.var) ++count[i];
        n += p.size();
    }
    const std::uint64_t total = std::max<std::uint64_t>(n, 1);
    const std::uint64_t t = std::max<std::size_t>(tasks, 1);
    std::vector<std::size_t> bounds{0};
    std::uint64_t cum = 0;  // entries with var < i
    for (std::size_t i = 1; i < n_vars; ++i) {
        cum += count[i - 1];
        if (bounds.size() < t && cum * t >= bounds.size() * total) bounds.push_back(i);
    }
    bounds.push_back(n_vars);
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    return bounds;
}

// One block's pass over every entry of the chunk, adding those of vars [b, e).
void add_block(const std::vector<Entries>& parts, std::span<const std::uint32_t> group_of_row,
               const GroupSums& out, std::uint32_t b, std::uint32_t e) {
    const std::size_t n_vars = out.n_vars;
    double* sum = out.sum.data();
    double* sumsq = out.sumsq ? out.sumsq->data() : nullptr;
    double* nnz = out.nnz ? out.nnz->data() : nullptr;
    const double* clip = out.clip ? out.clip->data() : nullptr;
    for (const Entries& p : parts) {
        const std::size_t n = p.size();
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t i = p.var[k];
            // Unsigned wrap folds b <= i < e into one comparison.
            if (i - b >= e - b) continue;
            const std::uint32_t g = group_of_row[p.row[k]];
            if (g == kNoGroup) continue;
            const std::size_t at = g * n_vars + i;
            double x = p.value[k];
            if (clip) x = std::fmin(x, clip[at]);  // a NaN on either side yields the other
            sum[at] += x;
            if (sumsq) sumsq[at] += x * x;
            if (nnz) nnz[at] += 1.0;
        }
    }
}

}  // namespace

void group_gene_sums(const ChunkView& view, std::span<const std::uint32_t> group_of_row, const GroupSums& out) {
    // The chunk's entries stay in their per-part lists: read in part order they are the
    // materialised chunk in chunk order, without a second copy of it.
    const std::vector<Entries> parts = materialize_parts(view);
    const std::vector<std::size_t> bounds = var_blocks(parts, out.n_vars, par::n_workers());
    par::for_each_index(bounds.size() - 1, [&](std::size_t t) {
        add_block(parts, group_of_row, out, static_cast<std::uint32_t>(bounds[t]),
                  static_cast<std::uint32_t>(bounds[t + 1]));
    });
}

}  // namespace mirel::kernels
