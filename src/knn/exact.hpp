// Exact k-nearest-neighbour search: the blocked distance kernel and the brute-force driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "knn/rows.hpp"
#include "knn/topk.hpp"

namespace mirel::knn {

// Query rows per block and candidate rows per tile: one tile's product is 256 × 1024 floats
// (1 MiB), which stays in a core's L2 together with the two gathered operands.
inline constexpr std::size_t kBlockRows = 256;
inline constexpr std::size_t kTileRows = 1024;

// A row matrix with the squared norms of its rows.
struct Points {
    RowMatrix x;
    std::span<const float> norms;
};

// Buffers of search_block, reused by the calls that run on one worker: a fresh megabyte per
// block would be faulted in and cleared by the kernel every time.
struct SearchScratch {
    std::vector<float> queries, tile, query_norms, tile_norms;
    std::vector<float> product;  // all zero between calls
};

// A candidate list given as runs of item ids, the list being their concatenation: the inverted
// file's candidates are its probed lists, one run each. Tiles never straddle two runs, so a run
// of consecutive ids is read in place.
using Runs = std::span<const std::span<const std::uint32_t>>;

// Compares every listed query with every listed candidate of the same matrix and merges the
// results into the queries' rows (`out`: k entries per query, in the order of `queries`).
// Squared distances come from the product formula (‖c‖² + ‖q‖²) − 2·q·c, clamped at 0; a NaN
// becomes the largest finite float, after every real candidate; a candidate with the query's own id is skipped, so an exact duplicate
// at another index is a neighbour at distance 0. Candidates are offered in list order, so ties
// go to the earlier candidate.
void search_block(const Points& data, std::span<const std::uint32_t> queries, Runs cands, const TopRows& out,
                  SearchScratch& scratch);

// The same with queries of one matrix against candidates of another; nothing is skipped.
void search_block_ref(const Points& query, std::span<const std::uint32_t> queries, const Points& ref, Runs cands,
                      const TopRows& out, SearchScratch& scratch);

// Every item against every other, in blocks of kBlockRows queries processed in parallel.
void knn_brute(const Points& data, Working& out);

}  // namespace mirel::knn
