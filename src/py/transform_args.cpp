/*
 * Builds a kernels::Transform from scaling arguments taken directly, with the same rules as
 * scaling(). Sizes must equal d only when scale is set, mean and std are passed on only then, and
 * scale without both is an error.
 */
#include "py/transform_args.hpp"

namespace mirel::py {

kernels::Transform transform(bool scale, const std::optional<Array<double>>& mean,
                             const std::optional<Array<double>>& std_dev, double max_value, std::size_t d) {
    kernels::Transform t;
    if (mean && std_dev) {
        auto m = sl(*mean);
        auto s = sl(*std_dev);
        if (scale && (m.size() != d || s.size() != d)) value_error("mean/std must have length d");
        if (scale) {
            t.mean = m;
            t.std_dev = s;
        }
    } else if (scale) {
        value_error("scale=True needs mean and std");
    }
    t.scale = scale;
    t.max_value = max_value;
    return t;
}

}  // namespace mirel::py
