/*
 * Reads a function's parameter list from the signature at the head of its docstring, binds one
 * call's positional and keyword arguments to it with the interpreter's own TypeError wording, and
 * then converts bound values on demand. Every converter goes through next(), so parameters are
 * converted in signature order and the first bad one is reported. Conversion failures come back as
 * TypeError prefixed with "argument 'P': ", while OverflowError passes through unchanged. Array
 * parameters are checked for dtype, byte order, rank and writability, then recorded in borrows_ so
 * overlapping borrows are refused.
 */
#include "py/args.hpp"

#include <algorithm>
#include <limits>

#include "py/ref.hpp"

namespace mirel::py {

namespace {

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

std::string describe_array_arg(PyObject* o) {
    if (!PyArray_Check(o)) return type_name(o);
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    Ref dt(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
    std::string dtype = dt ? PyUnicode_AsUTF8(dt.get()) : "?";
    // Drops any error left by PyObject_Str, because the caller is about to raise its own TypeError
    // with this description.
    PyErr_Clear();
    return std::to_string(PyArray_NDIM(a)) + "-D numpy.ndarray of dtype " + dtype;
}

}  // namespace

// Example: "f(a, b, c=1)" gives function "f", params a, b, c and required 2. Leading spaces are
// stripped from each item, and the name is the text before '='. "f()" gives no parameters.
Signature::Signature(const char* doc) {
    std::string_view text(doc);
    auto open = text.find('(');
    auto close = text.find(')');
    MIREL_ASSERT(open != std::string_view::npos && close != std::string_view::npos && open < close);
    function = std::string(text.substr(0, open));
    std::string_view list = text.substr(open + 1, close - open - 1);
    bool seen_default = false;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        // After the last item the list becomes empty, which ends the loop.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        auto eq = item.find('=');
        bool has_default = eq != std::string_view::npos;
        params.emplace_back(item.substr(0, eq));
        if (!has_default) {
            // A required parameter after one with a default fails this assert, so the first
            // `required` entries of params are exactly the required ones.
            MIREL_ASSERT(!seen_default);
            ++required;
        }
        seen_default = seen_default || has_default;
    }
}

// Positional values fill the leading slots. Extra positionals are only counted, and their error is
// raised after the keyword checks, so a bad keyword is reported first.
Args::Args(const Signature& sig, PyObject* args, PyObject* kwargs)
    : sig_(sig), bound_(sig.params.size(), nullptr) {
    const char* f = sig.function.c_str();
    const std::size_t n = sig.params.size();
    const auto npos = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    for (std::size_t i = 0; i < std::min(npos, n); ++i) bound_[i] = PyTuple_GET_ITEM(args, i);

    if (kwargs) {
        PyObject *key, *val;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &val)) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                throw PythonError{};
            }
            const char* k = PyUnicode_AsUTF8(key);
            if (!k) throw PythonError{};
            auto it = std::find(sig.params.begin(), sig.params.end(), k);
            if (it == sig.params.end()) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", f, k);
                throw PythonError{};
            }
            auto i = static_cast<std::size_t>(it - sig.params.begin());
            // A slot below npos was already filled positionally. Dict keys are unique, so this is
            // the only way a parameter can get two values.
            if (i < npos) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", f, k);
                throw PythonError{};
            }
            bound_[i] = val;
        }
    }

    // Example: for f(a, b=1) given 3 positionals, required is 1 and n is 2, so the message reads
    // "takes from 1 to 2 positional arguments but 3 were given". When no parameter has a default,
    // it reads "takes 2 positional arguments".
    if (npos > n) {
        if (sig.required == n)
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zu %s given", f, n,
                         n == 1 ? "" : "s", npos, npos == 1 ? "was" : "were");
        else
            PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zu %s given", f,
                         sig.required, n, npos, npos == 1 ? "was" : "were");
        throw PythonError{};
    }

    std::vector<const std::string*> missing;
    // Only the required slots are checked, since an omitted defaulted parameter stays nullptr and
    // is resolved by its converter's dflt.
    for (std::size_t i = 0; i < sig.required; ++i)
        if (!bound_[i]) missing.push_back(&sig.params[i]);
    if (!missing.empty()) {
        // The interpreter's own listing: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
        std::string names;
        for (std::size_t j = 0; j < missing.size(); ++j) {
            if (j > 0) names += missing.size() == 2 ? " and " : (j + 1 == missing.size() ? ", and " : ", ");
            names += "'" + *missing[j] + "'";
        }
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", f, missing.size(),
                     missing.size() == 1 ? "" : "s", names.c_str());
        throw PythonError{};
    }
}

// A name that is not in the signature is a programming error caught by the assert, not a Python
// exception.
std::size_t Args::index(std::string_view p) const {
    auto it = std::find(sig_.params.begin(), sig_.params.end(), p);
    MIREL_ASSERT(it != sig_.params.end());
    return static_cast<std::size_t>(it - sig_.params.begin());
}

std::size_t Args::next(std::string_view p) {
    const std::size_t i = index(p);
    // Converting a parameter twice also fails here, because converted_ is already i + 1.
    MIREL_ASSERT(i >= converted_);
    converted_ = i + 1;
    return i;
}

PyObject* Args::value(std::size_t i) const {
    // Converters test their default before calling this, so reaching it for an omitted parameter
    // asserts.
    MIREL_ASSERT(i < bound_.size() && bound_[i]);
    return bound_[i];
}

// Replaces the TypeError being raised with "argument 'P': <message>", keeping its cause;
// any other exception (OverflowError) passes unchanged.
void Args::rethrow_prefixed(std::size_t i) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
    PyObject *type, *val, *tb;
    PyErr_Fetch(&type, &val, &tb);
    // Normalising makes val an exception instance, whose str and cause can then be read.
    PyErr_NormalizeException(&type, &val, &tb);
    Ref t(type), v(val), b(tb);
    Ref text(PyObject_Str(v.get()));
    if (!text) throw PythonError{};
    // Example: "'str' object cannot be interpreted as an integer" becomes "argument 'lo': 'str'
    // object cannot be interpreted as an integer".
    Ref msg(PyUnicode_FromFormat("argument '%s': %U", param(i), text.get()));
    if (!msg) throw PythonError{};
    Ref replaced(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
    if (!replaced) throw PythonError{};
    if (PyObject* cause = PyException_GetCause(v.get())) PyException_SetCause(replaced.get(), cause);  // steals
    PyErr_SetObject(PyExc_TypeError, replaced.get());
    // The Refs release the fetched original exception, which has been replaced by the new one.
    throw PythonError{};
}

PyArrayObject* Args::borrow(std::size_t i, int typenum, const char* dtype, int ndim, bool write) {
    PyObject* o = value(i);
    bool ok = PyArray_Check(o);
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    // Typenums that NumPy treats as equivalent are accepted. Byte-swapped arrays are refused
    // because kernels read elements natively. An ndim of -1 accepts any rank.
    ok = ok && PyArray_EquivTypenums(PyArray_TYPE(a), typenum) && !PyArray_ISBYTESWAPPED(a);
    ok = ok && (ndim < 0 || PyArray_NDIM(a) == ndim);
    if (!ok) {
        std::string want = ndim == 2 ? "2-D numpy.ndarray of dtype " : "numpy.ndarray of dtype ";
        throw_type_error(param(i), "expected " + want + dtype + ", got " + describe_array_arg(o));
    }
    // An unwritable output is raised as an internal failure rather than as a TypeError.
    if (write && !PyArray_ISWRITEABLE(a)) throw_internal(std::string("output array '") + param(i) + "' is not writeable");

    // The array is recorded only after it passes the checks. add throws if the array's memory
    // overlaps another borrow in a way that involves a write.
    borrows_.add(a, param(i), write);
    return a;
}

namespace {

// Integer index protocol only: int, bool, NumPy integer scalars; float and str are refused.
std::uint64_t to_u64(PyObject* o, std::uint64_t max, const char* param, const char* kind) {
    // PyNumber_Index raises TypeError for float and str. The caller's rethrow_prefixed then adds
    // the parameter name.
    Ref idx(PyNumber_Index(o));
    if (!idx) throw PythonError{};
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
    // A -1 with no error set is a genuine -1, and it is handled below as a negative value.
    if (s == -1 && PyErr_Occurred()) throw PythonError{};
    std::uint64_t u = 0;
    // overflow > 0 means the value is above the long long range, so it is retried as unsigned.
    // Example: 2**63 reads as 9223372036854775808 and is then refused against a 32-bit max.
    bool out = overflow < 0 || (overflow == 0 && s < 0);
    if (!out) {
        if (overflow > 0) {
            u = PyLong_AsUnsignedLongLong(idx.get());
            if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                // A value beyond 2**64 - 1 sets OverflowError. It is cleared so the message below
                // replaces it.
                PyErr_Clear();
                out = true;
            }
        } else {
            u = static_cast<std::uint64_t>(s);
        }
    }
    // The parameter name is included here because rethrow_prefixed lets an OverflowError pass
    // unprefixed. Example: -1 gives "argument 'lo': -1 is out of range for an unsigned 32-bit
    // integer".
    if (out || u > max) {
        PyErr_Format(PyExc_OverflowError, "argument '%s': %S is out of range for an unsigned %s integer", param,
                     idx.get(), kind);
        throw PythonError{};
    }
    return u;
}

double to_double(PyObject* o) {
    // Anything convertible by PyFloat_AsDouble is accepted, including Python ints. A real -1.0 is
    // told apart from failure by PyErr_Occurred.
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw PythonError{};
    return d;
}

}  // namespace

std::uint32_t Args::u32(std::string_view p, std::optional<std::uint32_t> dflt) {
    const std::size_t i = next(p);
    if (!bound_[i] && dflt) return *dflt;
    try {
        // The narrowing cast is exact because to_u64 has already bounded the value by the 32-bit
        // max.
        return static_cast<std::uint32_t>(to_u64(value(i), std::numeric_limits<std::uint32_t>::max(), param(i), "32-bit"));
    } catch (const PythonError&) {
        // rethrow_prefixed never returns, so no value is needed after the catch.
        rethrow_prefixed(i);
    }
}

std::uint64_t Args::u64(std::string_view p, std::optional<std::uint64_t> dflt) {
    const std::size_t i = next(p);
    if (!bound_[i] && dflt) return *dflt;
    try {
        return to_u64(value(i), std::numeric_limits<std::uint64_t>::max(), param(i), "64-bit");
    } catch (const PythonError&) {
        rethrow_prefixed(i);
    }
}

double Args::f64(std::string_view p, std::optional<double> dflt) {
    const std::size_t i = next(p);
    if (!bound_[i] && dflt) return *dflt;
    try {
        return to_double(value(i));
    } catch (const PythonError&) {
        rethrow_prefixed(i);
    }
}

float Args::f32(std::string_view p, std::optional<float> dflt) {
    // The default is tested through index() rather than next(), because f64(p) calls next itself.
    // Calling next here first would trip the order assert.
    if (!bound_[index(p)] && dflt) {
        next(p);
        return *dflt;
    }
    return static_cast<float>(f64(p));
}

bool Args::boolean(std::string_view p, std::optional<bool> dflt) {
    const std::size_t i = next(p);
    if (!bound_[i] && dflt) return *dflt;
    PyObject* o = value(i);
    // Only Python bool and NumPy bool scalars are accepted, so 0 and 1 are refused with TypeError.
    if (PyBool_Check(o)) return o == Py_True;
    if (PyArray_IsScalar(o, Bool)) return PyArrayScalar_VAL(o, Bool) != 0;
    throw_type_error(param(i), "expected bool, got " + type_name(o));
}

std::string Args::str(std::string_view p, std::optional<std::string> dflt) {
    const std::size_t i = next(p);
    if (!bound_[i] && dflt) return *dflt;
    PyObject* o = value(i);
    if (!PyUnicode_Check(o)) throw_type_error(param(i), "expected str, got " + type_name(o));
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    // An encoding failure is not a TypeError, so rethrow_prefixed passes it on unchanged.
    if (!s) rethrow_prefixed(i);
    return std::string(s, static_cast<std::size_t>(len));
}

std::optional<std::uint32_t> Args::opt_u32(std::string_view p) {
    // An omitted or None parameter still goes through next(), so that later parameters keep the
    // order check.
    if (none(p)) {
        next(p);
        return std::nullopt;
    }
    return u32(p);
}

std::optional<double> Args::opt_f64(std::string_view p) {
    if (none(p)) {
        next(p);
        return std::nullopt;
    }
    return f64(p);
}

std::optional<bool> Args::opt_bool(std::string_view p) {
    if (none(p)) {
        next(p);
        return std::nullopt;
    }
    return boolean(p);
}

template <class X, class F>
std::vector<X> Args::sequence(std::size_t i, F&& element) {
    PyObject* o = value(i);
    // A str is refused even though it is a sequence.
    if (PyUnicode_Check(o) || !PySequence_Check(o))
        throw_type_error(param(i), "expected a sequence, got " + type_name(o));
    // PySequence_Fast yields a list or tuple whose items can be read by index without further
    // calls.
    Ref fast(PySequence_Fast(o, "expected a sequence"));
    if (!fast) rethrow_prefixed(i);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<X> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        try {
            out.push_back(element(PySequence_Fast_GET_ITEM(fast.get(), k)));
        } catch (const PythonError&) {
            // Element failures are prefixed with the parameter name only. The failing element's
            // position is not reported.
            rethrow_prefixed(i);
        }
    }
    return out;
}

std::vector<double> Args::seq_f64(std::string_view p) {
    const std::size_t i = next(p);
    return sequence<double>(i, [](PyObject* e) { return to_double(e); });
}

std::vector<std::uint32_t> Args::seq_u32(std::string_view p) {
    const std::size_t i = next(p);
    // param(i) is captured so that out-of-range messages from to_u64 name the sequence parameter.
    return sequence<std::uint32_t>(i, [&](PyObject* e) {
        return static_cast<std::uint32_t>(to_u64(e, std::numeric_limits<std::uint32_t>::max(), param(i), "32-bit"));
    });
}

std::vector<std::uint64_t> Args::seq_u64(std::string_view p) {
    const std::size_t i = next(p);
    return sequence<std::uint64_t>(
        i, [&](PyObject* e) { return to_u64(e, std::numeric_limits<std::uint64_t>::max(), param(i), "64-bit"); });
}

std::optional<std::vector<double>> Args::opt_seq_f64(std::string_view p) {
    if (none(p)) {
        next(p);
        return std::nullopt;
    }
    return seq_f64(p);
}

}  // namespace mirel::py
