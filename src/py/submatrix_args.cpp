/*
 * Converts the four scaling parameters in signature order, then validates them against the column
 * count d to build the kernel's Scaling.
 */
#include "py/submatrix_args.hpp"

#include <utility>

namespace mirel::py {

SubmatrixArgs submatrix_args(Args& a, Array<std::int32_t> sub_map) {
    SubmatrixArgs s;
    s.sub_map = sub_map;
    s.scale = a.boolean("scale");
    s.mean = a.opt_array<double>("mean");
    s.std_dev = a.opt_array<double>("std");
    s.max_value = a.f64("max_value");
    return s;
}

kernels::Scaling scaling(const SubmatrixArgs& s, std::size_t d) {
    kernels::Scaling t;
    // Sizes are checked only when scale is set, and only then are mean and std passed on. When
    // scale is set, missing either array is an error.
    if (s.mean && s.std_dev) {
        auto m = sl(*s.mean);
        auto sd = sl(*s.std_dev);
        if (s.scale && (m.size() != d || sd.size() != d)) value_error("mean/std must have length d");
        if (s.scale) {
            t.mean = m;
            t.std_dev = sd;
        }
    } else if (s.scale) {
        value_error("scale=True needs mean and std");
    }
    t.scale = s.scale;
    t.max_value = s.max_value;
    return t;
}

}  // namespace mirel::py
