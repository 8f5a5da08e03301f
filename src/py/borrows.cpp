#include "py/borrows.hpp"

#include <string>
#include <utility>
#include <vector>

#include "py/failures.hpp"

namespace mirel::py {

namespace {

// Borrows are compared by the addresses of their memory, whatever object owns it: two arrays
// over one buffer conflict even when they were made from it separately (two np.asarray of one
// exporter have different bases).
struct Borrow {
    std::uintptr_t lo, hi;  // byte range [lo, hi); empty ranges overlap nothing
    bool write;
    std::uint64_t call;
};
std::vector<Borrow> g_borrows;
std::uint64_t g_next_call = 1;

std::pair<std::uintptr_t, std::uintptr_t> byte_range(PyArrayObject* a) {
    auto p = reinterpret_cast<std::uintptr_t>(PyArray_DATA(a));
    if (PyArray_SIZE(a) == 0) return {p, p};
    std::intptr_t lo = 0, hi = 0;
    for (int k = 0; k < PyArray_NDIM(a); ++k) {
        std::intptr_t span = static_cast<std::intptr_t>(PyArray_STRIDE(a, k)) * (PyArray_DIM(a, k) - 1);
        (span < 0 ? lo : hi) += span;
    }
    return {p + lo, p + hi + PyArray_ITEMSIZE(a)};
}

}  // namespace

Borrows::Borrows() : call_(g_next_call++) {}

Borrows::~Borrows() {
    std::erase_if(g_borrows, [&](const Borrow& b) { return b.call == call_; });
}

void Borrows::add(PyArrayObject* a, const char* param, bool write) {
    auto [lo, hi] = byte_range(a);
    for (const Borrow& b : g_borrows) {
        if (!(write || b.write) || !(lo < b.hi && b.lo < hi)) continue;
        throw_internal(std::string("array '") + param + "' overlaps an array " +
                       (b.call == call_ ? "borrowed by this call" : "borrowed by another call in flight") +
                       (write || b.write ? " while one of them is written" : ""));
    }
    g_borrows.push_back({lo, hi, write, call_});
}

}  // namespace mirel::py
