// Binding a call's arguments to the function's parameters, and converting each to its native
// form. Converters take the parameter's name, checked against the signature; they must be
// called in parameter order (asserted), so that the first failing parameter is the one
// reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/arrays.hpp"
#include "py/borrows.hpp"

namespace mirel::py {

// Parameter list of a function, read from the text signature that opens its docstring
// ("name(a, b, c=1)\n--\n\n..."): a parameter is required unless the signature shows a default.
struct Signature {
    explicit Signature(const char* doc);
    std::string function;
    std::vector<std::string> params;
    std::size_t required = 0;
};

// The bound arguments of one call. Converters take the parameter's name, checked against the
// signature, and must be called in parameter order (asserted), so the first failing parameter
// is the one reported.
class Args {
public:
    Args(const Signature& sig, PyObject* args, PyObject* kwargs);
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    // True when the parameter was omitted or passed as None.
    bool none(std::string_view p) const {
        const std::size_t i = index(p);
        return !bound_[i] || bound_[i] == Py_None;
    }

    template <class T>
    Array<T> array(std::string_view p) {
        const std::size_t i = next(p);
        return Array<T>{borrow(i, Dtype<T>::num, Dtype<T>::name, -1, false), param(i)};
    }
    template <class T>
    Array<T> array2d(std::string_view p) {
        const std::size_t i = next(p);
        return Array<T>{borrow(i, Dtype<T>::num, Dtype<T>::name, 2, false), param(i)};
    }
    template <class T>
    Out<T> output(std::string_view p) {
        const std::size_t i = next(p);
        return Out<T>{{borrow(i, Dtype<T>::num, Dtype<T>::name, -1, true), param(i)}};
    }
    template <class T>
    std::optional<Array<T>> opt_array(std::string_view p) {
        if (none(p)) return std::nullopt;
        return array<T>(p);
    }
    template <class T>
    std::optional<Array<T>> opt_array2d(std::string_view p) {
        if (none(p)) return std::nullopt;
        return array2d<T>(p);
    }

    std::uint32_t u32(std::string_view p, std::optional<std::uint32_t> dflt = std::nullopt);
    std::uint64_t u64(std::string_view p, std::optional<std::uint64_t> dflt = std::nullopt);
    double f64(std::string_view p, std::optional<double> dflt = std::nullopt);
    float f32(std::string_view p, std::optional<float> dflt = std::nullopt);
    bool boolean(std::string_view p, std::optional<bool> dflt = std::nullopt);
    std::string str(std::string_view p, std::optional<std::string> dflt = std::nullopt);

    std::optional<std::uint32_t> opt_u32(std::string_view p);
    std::optional<double> opt_f64(std::string_view p);
    std::optional<bool> opt_bool(std::string_view p);

    std::vector<double> seq_f64(std::string_view p);
    std::vector<std::uint32_t> seq_u32(std::string_view p);
    std::vector<std::uint64_t> seq_u64(std::string_view p);
    std::optional<std::vector<double>> opt_seq_f64(std::string_view p);

    const char* param(std::size_t i) const { return sig_.params[i].c_str(); }

private:
    std::size_t index(std::string_view p) const;  // the parameter's position; asserts it exists
    std::size_t next(std::string_view p);         // index(p), asserting parameter order
    PyObject* value(std::size_t i) const;  // bound value; the caller handles omitted parameters
    PyArrayObject* borrow(std::size_t i, int typenum, const char* dtype, int ndim, bool write);
    [[noreturn]] void rethrow_prefixed(std::size_t i);
    template <class X, class F>
    std::vector<X> sequence(std::size_t i, F&& element);

    const Signature& sig_;
    std::vector<PyObject*> bound_;  // borrowed references; nullptr when omitted
    Borrows borrows_;
    std::size_t converted_ = 0;  // parameters before this one have been converted
};

}  // namespace mirel::py
