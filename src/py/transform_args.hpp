// The scaling arguments (scale, mean, std, max_value) shared by `gram_accumulate` and `project`.
#pragma once

#include <optional>

#include "kernels/transform.hpp"
#include "py/frame.hpp"

namespace mirel::py {

// Validates the settings for a submatrix of d columns; raises ValueError on the first failure.
// With `scale` unset mean, std and max_value are never read, but given arrays must still be
// C-contiguous.
kernels::Transform transform(bool scale, const std::optional<Array<double>>& mean,
                             const std::optional<Array<double>>& std_dev, double max_value, std::size_t d);

}  // namespace mirel::py
