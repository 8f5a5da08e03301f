// The submatrix arguments shared by `gram_accumulate` and `project`: which vars form the
// columns (`sub_map`) and their optional z-scaling (scale, mean, std, max_value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kernels/scaling.hpp"
#include "py/frame.hpp"

namespace mirel::py {

struct SubmatrixArgs {
    Array<std::int32_t> sub_map;
    bool scale = false;
    std::optional<Array<double>> mean;
    std::optional<Array<double>> std_dev;
    double max_value = 0.0;
};

// Both functions take the entry's own arrays between `sub_map` and the scaling parameters, so
// `sub_map` is converted by the entry and handed over here, where the four trailing scaling
// parameters are converted, in order.
SubmatrixArgs submatrix_args(Args& a, Array<std::int32_t> sub_map);

// Validates the scaling settings for a submatrix of d columns; raises ValueError on the first
// failure. With `scale` unset mean, std and max_value are never read, but given arrays must
// still be C-contiguous.
kernels::Scaling scaling(const SubmatrixArgs& s, std::size_t d);

}  // namespace mirel::py
