// The float32 matrix product behind every distance tile of the search.
#pragma once

#include <cstddef>

namespace mirel::knn {

// c := a · bᵀ for a (m × d) and b (n × d), giving c (m × n). Runs on the
// calling thread: the callers already run one tile per pool task.
void product_abt(const float* a, std::size_t m, const float* b, std::size_t n, std::size_t d, float* c);

// c := c + a · bᵀ. The product routine accumulates anyway; `product_abt` first clears c, which
// costs a pass over c that a caller keeping c zeroed as it consumes it does not need.
void add_product_abt(const float* a, std::size_t m, const float* b, std::size_t n, std::size_t d, float* c);

}  // namespace mirel::knn
