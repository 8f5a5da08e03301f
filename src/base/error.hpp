// Error vocabulary shared by kernels and the frame.
//
// Kernels report expected failures (bad input found while computing) as an error message
// through `Expected`; they never raise Python exceptions. A violated internal invariant is a
// bug, not an input problem: `MIREL_ASSERT` throws `InternalError` carrying the condition's
// text, on any thread, and the frame turns it into the module's internal-failure exception.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>

namespace mirel {

template <class T>
using Expected = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

struct InternalError : std::logic_error {
    using std::logic_error::logic_error;
};

}  // namespace mirel

#define MIREL_ASSERT(cond)                                    \
    do {                                                      \
        if (!(cond)) throw ::mirel::InternalError(#cond);     \
    } while (0)
