// Inverted-file approximate search: rows clustered into lists by k-means, each list searched
// against the lists nearest to it, then neighbour-of-neighbour refinement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "knn/exact.hpp"

namespace mirel::knn {

// Items regrouped list by list: position p holds item perm[p]; the lists are placed one after
// another in the order `lists`, list L occupying positions [first[L], first[L] + count[L]) with
// its items in ascending id.
struct ListOrder {
    std::vector<std::uint32_t> perm;
    std::vector<std::uint32_t> lists;
    std::vector<std::size_t> first, count;  // by list id
};

// `placement`: every list id once, in the order the lists are placed; empty for ascending ids.
ListOrder list_order(const std::vector<std::uint32_t>& labels, std::size_t n_lists,
                     std::span<const std::uint32_t> placement = {});

// The lists in an order where neighbouring lists tend to sit together: breadth first over the
// probe lists, from list 0 (then from every list not reached yet). A locality heuristic for the
// search's and the refinement's sweeps over the lists (no gain measurable on a 2-core machine,
// where a list's working set already fits in cache); it changes no result.
std::vector<std::uint32_t> nearby_order(const std::vector<std::uint32_t>& probes, std::size_t n_lists,
                                        std::size_t n_probe);

// A copy of the rows (and norms) of x in list order. The searches run on it: a list, and so
// every candidate tile, is then one contiguous block read in place, and the rows that one
// stretch of the refinement touches sit close together. Costs one more n × d matrix.
struct Regrouped {
    std::vector<float> values, norms;
    RowMatrix x;
    Points points() const { return {x, norms}; }
};

Regrouped regroup(const Points& x, const ListOrder& order);

// For every list, the n_probe lists whose centroids are nearest to its own (direct squared
// distance in IEEE total order, ties by list id), nearest first; n_lists × n_probe ids.
std::vector<std::uint32_t> probe_lists(const std::vector<float>& centroids, std::size_t n_lists, std::size_t d,
                                       std::size_t n_probe);

// Searches the queries of every list against the reference rows of its probe lists
// (concatenated in probe order), in blocks of kBlockRows queries. `ref` is regrouped by `ref_order`
// and its ids are positions; `probes` holds n_probe list ids per list. The queries of list L are query_ids at the positions of L in
// `query_order`, and their result rows are the same positions of `out`. `same`: query and
// reference are one matrix (the query ids are its positions) and a row is not its own
// neighbour. Parallel over lists, in placement order, and over the blocks of each list.
struct ListSearch {
    const Points& query;
    std::span<const std::uint32_t> query_ids;
    const ListOrder& query_order;
    const Points& ref;
    const ListOrder& ref_order;
    std::span<const std::uint32_t> probes;
    std::size_t n_probe;
    bool same;
};

void search_lists(const ListSearch& s, Working& out);

// Fills the working result (squared distances, ids) of all rows with the inverted-file search
// and its refinement. `seed` drives the k-means sample.
void knn_ivf(const Points& data, std::uint64_t seed, Working& out);

}  // namespace mirel::knn
